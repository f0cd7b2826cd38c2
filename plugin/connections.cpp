/*
 * Turns an address text into a numeric span, lists the kernel's IPv4 connection tracking entries
 * and deletes those with a source inside the span. The listing callback only clones matches into a
 * DumpContext; the deletes follow on the same handle once the dump has ended, so this code does
 * not change the table while walking it. Library objects sit in unique_ptr holders, so early error
 * returns release them too.
 */
#include "plugin/connections.h"

#include <arpa/inet.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct HandleCloser {
  void operator()(nfct_handle* h) const { nfct_close(h); }
};
struct EntryFreer {
  void operator()(nf_conntrack* ct) const { nfct_destroy(ct); }
};
struct FilterFreer {
  void operator()(nfct_filter_dump* f) const { nfct_filter_dump_destroy(f); }
};
using Handle = std::unique_ptr<nfct_handle, HandleCloser>;
using Entry = std::unique_ptr<nf_conntrack, EntryFreer>;
using DumpFilter = std::unique_ptr<nfct_filter_dump, FilterFreer>;

std::optional<uint32_t> ParseAddress(const std::string& text) {
  in_addr address;
  if (text.empty() || inet_pton(AF_INET, text.c_str(), &address) != 1) {
    return std::nullopt;
  }
  return ntohl(address.s_addr);
}

std::string Problem(const std::string& what, int error) {
  return "connection tracking: " + what + ": " + std::strerror(error) +
         " (needs the nf_conntrack module and CAP_NET_ADMIN: run as root, "
         "or as the gateway's daemon user with that capability)";
}

Status Open(Handle* handle) {
  handle->reset(nfct_open(CONNTRACK, 0));
  if (*handle == nullptr) {
    return Status::Error(Problem("cannot open its netlink socket", errno));
  }
  return Status();
}

// Reaches Collect through the library's void pointer. The callback cannot return a Status, so it
// leaves a failed clone in out_of_memory for List to report.
struct DumpContext {
  AddressSpan span;
  std::vector<Entry> matched;
  bool out_of_memory = false;
};

int Collect(enum nf_conntrack_msg_type /*type*/, struct nf_conntrack* ct,
            void* data) {
  DumpContext* context = static_cast<DumpContext*>(data);
  const uint32_t orig = ntohl(nfct_get_attr_u32(ct, ATTR_ORIG_IPV4_SRC));
  const uint32_t reply = ntohl(nfct_get_attr_u32(ct, ATTR_REPL_IPV4_SRC));
  // The reply source is the far end of the connection, so connections opened towards the span
  // match as well as those opened from it.
  if (context->span.Holds(orig) || context->span.Holds(reply)) {
    // The library frees `ct` once the callback returns NFCT_CB_CONTINUE, so an entry kept for the
    // later deletes has to be a clone.
    Entry copy(nfct_clone(ct));
    if (copy == nullptr) {
      context->out_of_memory = true;
      return NFCT_CB_STOP;
    }
    context->matched.push_back(std::move(copy));
  }
  return NFCT_CB_CONTINUE;
}

// Lists the IPv4 entries (the family filtered by the kernel) whose source
// lies in `span` into *context.
Status List(nfct_handle* handle, DumpContext* context) {
  DumpFilter filter(nfct_filter_dump_create());
  if (filter == nullptr) {
    return Status::Error("connection tracking: out of memory");
  }
  nfct_filter_dump_set_attr_u8(filter.get(), NFCT_FILTER_DUMP_L3NUM, AF_INET);
  nfct_callback_register(handle, NFCT_T_ALL, Collect, context);
  const int listed = nfct_query(handle, NFCT_Q_DUMP_FILTER, filter.get());
  // Saved at once, because unregistering the callback may overwrite errno before the message is
  // built.
  const int error = errno;
  nfct_callback_unregister(handle);
  // Tested before the query's result: Collect ended the dump early, so the matches are incomplete
  // whatever nfct_query returned.
  if (context->out_of_memory) {
    return Status::Error("connection tracking: out of memory");
  }
  if (listed != 0) {
    return Status::Error(Problem("cannot list the entries", error));
  }
  return Status();
}

}  // namespace

std::optional<AddressSpan> ParseAddressSpan(const std::string& text) {
  std::string first = text;
  std::string last = text;
  const size_t dash = text.find('-');
  if (dash != std::string::npos) {
    first = text.substr(0, dash);
    last = text.substr(dash + 1);
  } else if (text.size() > 3 && text.compare(text.size() - 3, 3, "/32") == 0) {
    first = last = text.substr(0, text.size() - 3);
  }
  std::optional<uint32_t> a = ParseAddress(first);
  std::optional<uint32_t> b = ParseAddress(last);
  if (!a || !b || *a > *b) return std::nullopt;
  return AddressSpan{*a, *b};
}

StatusOr<CutResult> CutConnections(const AddressSpan& span, bool dry_run) {
  Handle handle;
  Status opened = Open(&handle);
  if (!opened.ok()) return opened;
  DumpContext context;
  context.span = span;
  Status listed = List(handle.get(), &context);
  if (!listed.ok()) return listed;

  CutResult result;
  result.matched = static_cast<int>(context.matched.size());
  if (dry_run) return result;
  for (const Entry& entry : context.matched) {
    // ENOENT means the entry ended between the listing and this delete, which is the wanted
    // outcome. With 5 matched and 1 gone by itself, the call succeeds with deleted at 4.
    if (nfct_query(handle.get(), NFCT_Q_DESTROY, entry.get()) == 0) {
      ++result.deleted;
    } else if (errno != ENOENT) {
      return Status::Error(Problem("deleted " + std::to_string(result.deleted) +
                                       " of " + std::to_string(result.matched) +
                                       " entries, then a delete failed",
                                   errno));
    }
  }
  return result;
}

Status ConnectionTrackingUsable() {
  Handle handle;
  Status opened = Open(&handle);
  if (!opened.ok()) return opened;
  // An empty span matches nothing: the listing alone is tried.
  DumpContext context;
  // No address is both at least 1 and at most 0, so Collect clones nothing, however large the
  // table is.
  context.span = AddressSpan{1, 0};
  return List(handle.get(), &context);
}
