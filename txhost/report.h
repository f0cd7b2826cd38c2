// The findings of txhost check, shared by its parts (check.cpp and
// the database module dbcheck.cpp).
#ifndef TARVEX_TXHOST_REPORT_H_
#define TARVEX_TXHOST_REPORT_H_

#include <string>
#include <utility>
#include <vector>

namespace txops {

enum class Status { kOk, kWarn, kFail };

struct Finding {
  Status status;
  std::string check;   // what was checked, with the resolved path
  std::string detail;  // what was found and, unless ok, what to do
};

class Report {
 public:
  void Add(Status status, std::string check, std::string detail) {
    findings_.push_back({status, std::move(check), std::move(detail)});
  }
  void Ok(std::string check, std::string detail) {
    Add(Status::kOk, std::move(check), std::move(detail));
  }
  void Warn(std::string check, std::string detail) {
    Add(Status::kWarn, std::move(check), std::move(detail));
  }
  void Fail(std::string check, std::string detail) {
    Add(Status::kFail, std::move(check), std::move(detail));
  }
  int Count(Status status) const {
    int n = 0;
    for (const Finding& f : findings_) n += f.status == status;
    return n;
  }
  const std::vector<Finding>& findings() const { return findings_; }

 private:
  std::vector<Finding> findings_;
};

}  // namespace txops

#endif  // TARVEX_TXHOST_REPORT_H_
