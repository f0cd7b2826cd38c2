# Draws the scale benchmark's curve as an SVG: one point per timed user,
# x = rules in the gateway's chains before that user's login, y = time on a
# logarithmic axis (1 ms to 10 s). Input: the "curve|USER|RULES|LOGIN|
# LOGOUT|RESTORE|DELETES" lines of plugin_bench (seconds; RESTORE: a
# one-line iptables-restore, DELETES: one restore deleting the user's
# rules); lines "before|..." of
# the same form are an earlier run, drawn thin and faded for comparison;
# -v title=TEXT, -v before=TEXT (the earlier run's legend).
#
#   awk -F'|' -v title="..." -f scripts/lib/curve.awk rows > curve.svg
$1 == "curve" {
  n++
  user[n] = $2; rules[n] = $3
  value["login", n] = $4; value["logout", n] = $5; value["restore", n] = $6
  value["own", n] = $4 - $6; value["deletes", n] = $7
  if ($7 != "") deletes = 1
  if ($3 > xmax) xmax = $3
}
$1 == "before" {
  m++
  brules[m] = $3; bvalue["login", m] = $4; bvalue["logout", m] = $5
  if ($3 > xmax) xmax = $3
}
function x(r) { return left + (r / xmax) * width }
function y(s,   v) {
  v = s * 1000; if (v < 1) v = 1; if (v > 10000) v = 10000
  return top + height - (log(v) / log(10)) / 4 * height
}
END {
  left = 70; top = 40; width = 560; height = 320
  if (n == 0) exit 1
  step = 10000; while (xmax / step > 8) step *= 2
  xmax = (int(xmax / step) + 1) * step
  printf "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"960\" height=\"420\" font-family=\"sans-serif\" font-size=\"12\">\n"
  printf "<rect width=\"960\" height=\"420\" fill=\"white\"/>\n"
  printf "<text x=\"%d\" y=\"22\" font-size=\"14\">%s</text>\n", left, title
  # Grid and axes.
  split("1 ms|10 ms|100 ms|1 s|10 s", label, "|")
  for (i = 0; i <= 4; i++) {
    gy = top + height - i / 4 * height
    printf "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#ddd\"/>\n", left, gy, left + width, gy
    printf "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", left - 6, gy + 4, label[i + 1]
  }
  for (r = 0; r <= xmax; r += step) {
    printf "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#ddd\"/>\n", x(r), top, x(r), top + height
    printf "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%d k</text>\n", x(r), top + height + 16, r / 1000
  }
  printf "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">rules in the gateway's chains before the login</text>\n", left + width / 2, top + height + 34
  printf "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"#444\"/>\n", left, top, width, height
  # The earlier run: login and logout, thin, faded, dotted.
  split("login logout", bseries, " ")
  split("#1f77b4 #d62728", bcolor, " ")
  for (s = 1; s <= 2 && m > 0; s++) {
    path = ""
    for (i = 1; i <= m; i++) {
      path = path sprintf("%s%.1f,%.1f", i > 1 ? " " : "", x(brules[i]), y(bvalue[bseries[s], i]))
    }
    printf "<polyline points=\"%s\" fill=\"none\" stroke=\"%s\" stroke-opacity=\"0.45\" stroke-width=\"1.5\" stroke-dasharray=\"2,3\"/>\n", path, bcolor[s]
    ly = top + 10 + (s + 5) * 20
    printf "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\" stroke-opacity=\"0.45\" stroke-width=\"1.5\" stroke-dasharray=\"2,3\"/>\n", left + width + 15, ly, left + width + 40, ly, bcolor[s]
    printf "<text x=\"%d\" y=\"%d\">%s, %s</text>\n", left + width + 46, ly + 4, bseries[s], before
  }
  split("login logout restore own deletes", series, " ")
  split("#1f77b4 #d62728 #7f7f7f #2ca02c #ff7f0e", color, " ")
  split("login|logout|one-line iptables-restore|login - one-line restore|one restore deleting the user's rules", name, "|")
  for (s = 1; s <= (deletes ? 5 : 4); s++) {
    path = ""
    for (i = 1; i <= n; i++) {
      path = path sprintf("%s%.1f,%.1f", i > 1 ? " " : "", x(rules[i]), y(value[series[s], i]))
    }
    printf "<polyline points=\"%s\" fill=\"none\" stroke=\"%s\" stroke-width=\"2\"%s/>\n", path, color[s], s == 3 || s == 5 ? " stroke-dasharray=\"5,4\"" : ""
    for (i = 1; i <= n; i++) {
      printf "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"%s\"><title>user %d: %s %.1f ms</title></circle>\n", x(rules[i]), y(value[series[s], i]), color[s], user[i], name[s], value[series[s], i] * 1000
    }
    ly = top + 10 + s * 20
    printf "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\" stroke-width=\"2\"%s/>\n", left + width + 15, ly, left + width + 40, ly, color[s], s == 3 || s == 5 ? " stroke-dasharray=\"5,4\"" : ""
    printf "<text x=\"%d\" y=\"%d\">%s</text>\n", left + width + 46, ly + 4, name[s]
  }
  printf "</svg>\n"
}
