/*
 * Writes a report as one HTML page that carries its styles, scripts and data inside itself.
 * report_page shows a single ReportData and site_page a section per meter plus the shared line;
 * both open with page_head, fill sections through meter_body_html and close with page_tail, which
 * hands the data to the drawing script as JSON. The id prefix ties the two halves together: the
 * prefix used for a section's chart elements must be the one given to page_tail with its data.
 * Stored text passes html_escape on its way into markup, while page_data has its own escaping for
 * the script.
 */
#include "report_page.h"

#include <cstdio>

#include <json/writer.h>

#include "history/report_page_assets.h"
#include "run/bench_controller.h"

namespace bench_host {

namespace {

// Indexed like ReportData::stats: three voltages, then three currents.
const char* const kPhases[] = {"Ua", "Ub", "Uc", "Ia", "Ib", "Ic"};

// Quotes are replaced as well because the result is also used inside attribute values, such as
// data-kind. The single pass never sees its own output, so an ampersand it writes is not escaped
// again. Working by bytes leaves UTF-8 intact, since the bytes of longer characters never equal
// these ASCII ones.
std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string figure(double value) {
  // Two decimals are what a person compares; the table is not a data export.
  char text[32];
  // 254.199997 becomes "254.20". snprintf cuts a text too long for the buffer instead of writing
  // past it.
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// The report's data for the page script, safe inside a script element.
std::string page_data(const ReportData& data) {
  Json::Value out(Json::objectValue);
  Json::Value& rows = out["rows"] = Json::Value(Json::arrayValue);
  for (const DrawnRow& drawn : data.rows) {
    // A row is a flat array of seven: the time, then the six values. A missing value becomes null
    // and keeps its place, so the later phases do not shift.
    Json::Value row(Json::arrayValue);
    row.append(static_cast<Json::Int64>(drawn.time_ms));
    for (const auto& value : drawn.values) row.append(value ? Json::Value(*value) : Json::Value());
    rows.append(row);
  }
  Json::Value& failures = out["failures"] = Json::Value(Json::arrayValue);
  for (const FailureMark& mark : data.failures) {
    Json::Value entry(Json::objectValue);
    entry["t"] = static_cast<Json::Int64>(mark.time_ms);
    entry["kind"] = mark.kind;
    entry["count"] = static_cast<Json::UInt64>(mark.count);
    failures.append(entry);
  }
  // Totals per kind over the whole range; the marks above may each stand for several rounds.
  Json::Value& kinds = out["kinds"] = Json::Value(Json::objectValue);
  for (const auto& [kind, count] : data.failed_by_kind)
    kinds[kind] = static_cast<Json::UInt64>(count);
  Json::Value& alarms = out["alarms"] = Json::Value(Json::arrayValue);
  for (const AlarmPeriod& period : data.alarm_periods) {
    Json::Value entry(Json::objectValue);
    entry["begin"] = static_cast<Json::Int64>(period.begin_ms);
    entry["end"] = static_cast<Json::Int64>(period.end_ms);
    entry["caption"] = period.caption;
    alarms.append(entry);
  }
  Json::Value& limits = out["limits"] = Json::Value(Json::arrayValue);
  for (const RunLimits& run : data.limits) {
    Json::Value entry(Json::objectValue);
    entry["run"] = static_cast<Json::Int64>(run.run_id);
    entry["begin"] = static_cast<Json::Int64>(run.begin_ms);
    entry["end"] = static_cast<Json::Int64>(run.end_ms);
    entry["signals"] = run.limits;
    limits.append(entry);
  }
  out["thinned"] = data.thinned;
  // A meter with no record has nothing to draw.
  out["charts"] = data.completed > 0;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  // Fifteen significant digits write 254.2 as it stands, where seventeen would give
  // 254.19999999999999.
  builder["precision"] = 15;
  std::string text = Json::writeString(builder, out);
  std::string safe;
  safe.reserve(text.size());
  // In JSON this character can only occur inside a string, where the escape means the same
  // character. Left as it is, a stored text holding a closing script tag would end the script
  // element in the middle of the data.
  for (char c : text) safe += c == '<' ? std::string("\\u003c") : std::string(1, c);
  return safe;
}

// The figures table per phase, then the counts. The prefix keeps the availability cell's id unique
// when a page has several sections.
std::string summary_html(const ReportData& data, const std::string& prefix) {
  std::string html =
      "<table class=\"figures\"><tr><th></th><th>min</th><th>mean</th><th>max</th>"
      "<th>rounds</th></tr>\n";
  for (std::size_t s = 0; s < 6; ++s) {
    const PhaseStats& stats = data.stats[s];
    const char* unit = s < 3 ? " V" : " A";
    html += std::string("<tr><th>") + kPhases[s] + unit + "</th>";
    // A phase without samples still has zeros in PhaseStats, which would read like measured
    // values, so dashes are shown.
    if (stats.count == 0) {
      html += "<td>-</td><td>-</td><td>-</td>";
    } else {
      html += "<td>" + figure(stats.min) + "</td><td>" + figure(stats.mean) + "</td><td>" +
              figure(stats.max) + "</td>";
    }
    html += "<td>" + std::to_string(stats.count) + "</td></tr>\n";
  }
  html += "</table>\n<table class=\"figures\">";
  // 95 completed of 100 attempted gives "95.00 %". With no attempts the 0.0 only avoids the
  // division, and the cell below shows a dash.
  const double availability = data.attempted == 0 ? 0.0
                                                  : 100.0 * static_cast<double>(data.completed) /
                                                        static_cast<double>(data.attempted);
  html += "<tr><th>rounds attempted</th><td>" + std::to_string(data.attempted) + "</td></tr>";
  html += "<tr><th>rounds completed</th><td>" + std::to_string(data.completed) + "</td></tr>";
  html += "<tr><th>availability</th><td id=\"" + prefix + "availability\">" +
          (data.attempted == 0 ? std::string("-") : figure(availability) + " %") + "</td></tr>";
  for (const auto& [kind, count] : data.failed_by_kind)
    html += "<tr><th>failed: <span class=\"kind\" data-kind=\"" + html_escape(kind) + "\">" +
            html_escape(kind) + "</span></th><td>" + std::to_string(count) + "</td></tr>";
  html += "<tr><th>alarms raised</th><td>" + std::to_string(data.alarms_raised) + "</td></tr>";
  html += "<tr><th>link outages</th><td>" + std::to_string(data.outages.size()) + "</td></tr>";
  // The row appears only when there is such a period, so a history without them shows link outages
  // alone.
  if (!data.offline_periods.empty())
    html += "<tr><th>offline periods</th><td>" + std::to_string(data.offline_periods.size()) +
            "</td></tr>";
  return html + "</table>\n";
}

// Lists the periods in the order build_report_data left them: closed ones by the time of their
// clear, then those still open.
std::string alarms_html(const ReportData& data) {
  if (data.alarm_periods.empty()) return "<p>No alarm stood in this range.</p>\n";
  std::string html =
      "<table class=\"list\"><tr><th>from</th><th>to</th><th>alarm</th><th>id</th></tr>\n";
  for (const AlarmPeriod& period : data.alarm_periods) {
    html += "<tr><td>" + html_escape(period.begin_text) + "</td><td>" +
            (period.still_active ? std::string("still active") : html_escape(period.end_text)) +
            "</td><td>" + html_escape(period.caption) + "</td><td>" +
            html_escape(period.signal_id + "/" + period.alarm_id) + "</td></tr>\n";
  }
  return html + "</table>\n";
}

// With no outage the sentence depends on whether the meter was offline, so that a silent meter is
// not taken for a dead link. Its word "above" relies on meter_body_html placing the offline
// periods before this list.
std::string outages_html(const ReportData& data) {
  if (data.outages.empty())
    return data.offline_periods.empty()
               ? "<p>The link did not go down in this range.</p>\n"
               : "<p>The link itself stayed up; this meter did not answer in its offline "
                 "periods above.</p>\n";
  std::string html =
      "<table class=\"list\"><tr><th>down</th><th>back</th><th>rounds missed</th>"
      "<th>reason</th></tr>\n";
  for (const OutageRow& outage : data.outages)
    html += "<tr><td>" + html_escape(outage.began) + "</td><td>" + html_escape(outage.ended) +
            "</td><td>" + std::to_string(outage.rounds_missed) + "</td><td>" +
            html_escape(outage.reason) + "</td></tr>\n";
  return html + "</table>\n";
}

// "17.2 s" from two stored times; "-" when either is not a time.
std::string period_length(const std::string& from, const std::string& to) {
  const std::optional<int64_t> begin = time_text_ms(from), end = time_text_ms(to);
  // Stored times are local, so when clocks are set back an end can read earlier than its begin; no
  // length is given then.
  if (!begin || !end || *end < *begin) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(*end - *begin) / 1000.0);
  return text;
}

// Unlike the list of link outages, this one has a length column, worked out from the two stored
// times.
std::string offline_html(const ReportData& data) {
  if (data.offline_periods.empty()) return "<p>This meter was not offline in this range.</p>\n";
  std::string html =
      "<table class=\"list offline\"><tr><th>from</th><th>to</th><th>for</th><th>rounds "
      "skipped</th><th>reason</th></tr>\n";
  for (const OutageRow& period : data.offline_periods)
    html += "<tr><td>" + html_escape(period.began) + "</td><td>" + html_escape(period.ended) +
            "</td><td>" + period_length(period.began, period.ended) + "</td><td>" +
            std::to_string(period.rounds_missed) + "</td><td>" + html_escape(period.reason) +
            "</td></tr>\n";
  return html + "</table>\n";
}

// A missing response time is shown as a dash and not as 0.00.
std::string optional_ms(const std::optional<double>& value) {
  return value ? figure(*value) : std::string("-");
}

// Each run's ledger: what it did on the line. With `meters`, a column names
// the meter of each.
std::string ledgers_html(const std::vector<LedgerRow>& ledgers, bool meters) {
  std::string html = "<table class=\"list ledgers\"><tr>";
  // This column and its cell in the loop below hang on the same flag; changing one without the
  // other shifts the table.
  if (meters) html += "<th>meter</th>";
  html +=
      "<th>run ended</th><th>requests</th><th>replies</th><th>response p50 / p95 / max "
      "(ms)</th><th>offline</th><th>rounds skipped</th><th>probes (answered)</th>"
      "<th>faults</th></tr>\n";
  for (const LedgerRow& ledger : ledgers) {
    // Joins the faults as kind and count: kinds x and y seen 3 times and once give "x 3, y 1". The
    // joined text is escaped as a whole where it is written, and an empty one becomes "none".
    std::string faults;
    for (const auto& [kind, count] : ledger.faults)
      faults += (faults.empty() ? "" : ", ") + kind + " " + std::to_string(count);
    html += "<tr>";
    if (meters) html += "<td>" + html_escape(ledger.meter) + "</td>";
    html += "<td>" + html_escape(ledger.ended) + "</td><td>" + std::to_string(ledger.requests) +
            "</td><td>" + std::to_string(ledger.replies) + "</td><td>" +
            optional_ms(ledger.response_p50_ms) + " / " + optional_ms(ledger.response_p95_ms) +
            " / " + optional_ms(ledger.response_max_ms) + "</td><td>" +
            std::to_string(ledger.times_offline) + " time(s), " + figure(ledger.offline_s) +
            " s</td><td>" + std::to_string(ledger.rounds_skipped) + "</td><td>" +
            std::to_string(ledger.probes) + " (" + std::to_string(ledger.probes_answered) +
            ")</td><td>" + html_escape(faults.empty() ? "none" : faults) + "</td></tr>\n";
  }
  return html + "</table>\n";
}

// One meter's summary, charts, alarms and outages, with headings of `level`
// and element ids that begin with `prefix`.
std::string meter_body_html(const ReportData& data, const std::string& prefix,
                            const std::string& level) {
  // The level is the bare tag name: h2 on the one-meter page, h3 on a site page, where h2 names
  // the meter.
  const auto heading = [&level](const char* text) {
    return "<" + level + ">" + text + "</" + level + ">\n";
  };
  std::string html;
  html += heading("Summary") + "<div class=\"summary\">" + summary_html(data, prefix) + "</div>\n";
  // page_data sets "charts" by the same count. The two tests must agree, because the chart
  // elements do not exist in a section without a completed round.
  if (data.completed == 0) {
    html += "<p class=\"no-record\">No record from this meter in this range: " +
            (data.attempted == 0
                 ? std::string("no round was attempted.")
                 : std::to_string(data.attempted) + " round(s) attempted, none completed.") +
            "</p>\n";
  } else {
    // The unit stands in the heading: beside the axis it would crowd long tick labels.
    html += heading("Phase voltages (V)") + "<div id=\"" + prefix +
            "voltages\" class=\"chart\"></div><div id=\"" + prefix +
            "voltages-labels\" class=\"labels\"></div>\n";
    // These ids are the prefix plus a fixed name, such as "currents" on the one-meter page and
    // "m0-currents" for the first meter of a site.
    html += heading("Phase currents (A)") + "<div id=\"" + prefix +
            "currents\" class=\"chart\"></div><div id=\"" + prefix +
            "currents-labels\" class=\"labels\"></div>\n";
    html += "<p class=\"key\" id=\"" + prefix + "key\"></p>\n";
  }
  // Alarms and outages are shown even when no round completed, as they are read apart from the
  // rounds.
  html += heading("Alarms") + alarms_html(data);
  // A site meter's own silence, apart from the link's.
  if (!data.meter.empty() || !data.offline_periods.empty())
    html += heading("Offline periods") + offline_html(data);
  // Has to stay after the offline periods, which the text of outages_html refers to.
  html += heading("Link outages") + outages_html(data);
  if (!data.ledgers.empty()) html += heading("On the line") + ledgers_html(data.ledgers, false);
  return html;
}

// The leading space separates the note from the sentence before it. The 1000 is written out and
// equals kReportBuckets, so the two have to change together.
std::string thinned_note(const ReportData& data) {
  return " " + std::to_string(data.attempted) +
         " rounds: each of 1000 equal spans of time is drawn by its lowest and highest value per "
         "phase, so spikes stay visible.";
}

// build_report_data sets both times together, so testing the first one is enough.
std::string range_text(const std::string& first, const std::string& last) {
  return first.empty() ? std::string("no rounds in this range") : first + " to " + last;
}

// The library's code and styles are inserted as given, without escaping. The library script stands
// in the head so that it has run before the page script at the end of the body.
std::string page_head(const std::string& title, const std::string& library_js,
                      const std::string& library_css) {
  std::string html;
  // The charset has to come early, since browsers look for it in the first 1024 bytes only and the
  // library text below is long.
  html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  // Nothing may be fetched: the page is whole in itself.
  html +=
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:\">\n";
  html += "<title>" + html_escape(title) + "</title>\n";
  // The page's own style follows the library's, so it wins where two rules are equally specific.
  html += "<style>\n" + library_css + "\n" + kPageStyle + "</style>\n";
  html += "<script>\n" + library_js + "\n</script>\n</head>\n<body>\n";
  return html;
}

// The end of the page: the script draws each section's charts, REPORTS
// giving each its data and id prefix.
std::string page_tail(const std::vector<std::pair<std::string, const ReportData*>>& sections) {
  // Each section becomes an object with its prefix and data in the REPORTS array. The prefix goes
  // in unescaped, which holds as long as callers pass only their generated ones: empty, or "m"
  // with a number and a dash.
  std::string reports;
  for (const auto& [prefix, data] : sections)
    reports += std::string(reports.empty() ? "" : ",\n") + "{\"prefix\": \"" + prefix +
               "\", \"data\": " + page_data(*data) + "}";
  // The script stands after the sections, so the elements it draws into exist when it runs.
  return "<pre id=\"report-check\" hidden></pre>\n<script>\nvar REPORTS = [" + reports + "];\n" +
         kPageScript + "</script>\n</body>\n</html>\n";
}

}  // namespace

std::string report_page(const ReportData& data, const std::string& library_js,
                        const std::string& library_css) {
  // A report limited to one meter is titled with the meter and the file, otherwise with the file
  // alone.
  const std::string shown = data.meter.empty() ? data.file : data.meter + " in " + data.file;
  std::string html = page_head("Meter history: " + shown, library_js, library_css);
  html += "<h1>Meter history</h1>\n<p class=\"meta\">" + html_escape(shown) + ", " +
          html_escape(range_text(data.first_time, data.last_time)) + ". Written " +
          html_escape(local_time_now()) + " by pmx-host.";
  if (data.thinned) html += thinned_note(data);
  html += "</p>\n" + meter_body_html(data, "", "h2");
  // With a single section the prefix can be empty, matching the one given to meter_body_html. The
  // pointer is used only during this call.
  return html + page_tail({{"", &data}});
}

// A site's history: a section per meter as the one-meter page shows it, and
// the shared line's section.
std::string site_page(const std::string& file, const std::vector<ReportData>& meters,
                      const BusReport& bus, const std::string& library_js,
                      const std::string& library_css) {
  std::string first, last, names;
  for (const ReportData& data : meters) {
    // Compares the stored texts, whose fixed layout sorts by time. An empty text sorts before any
    // other, so a meter without rounds must be skipped for the earliest time; for the latest it
    // can never win.
    if (!data.first_time.empty() && (first.empty() || data.first_time < first))
      first = data.first_time;
    if (data.last_time > last) last = data.last_time;
    names += (names.empty() ? "" : ", ") + data.meter;
  }
  std::string html = page_head("Site history: " + file, library_js, library_css);
  html += "<h1>Site history</h1>\n<p class=\"meta\">" + html_escape(file) + ", " +
          html_escape(range_text(first, last)) + ", meters " + html_escape(names) + ". Written " +
          html_escape(local_time_now()) + " by pmx-host.</p>\n";
  html += "<p class=\"meta\">";
  // Each link points to the section id written in the loop below, built from the same index: the
  // second meter is m1.
  for (std::size_t i = 0; i < meters.size(); ++i)
    html += std::string(i ? " | " : "") + "<a href=\"#m" + std::to_string(i) + "\">" +
            html_escape(meters[i].meter) + "</a>";
  html += " | <a href=\"#line\">the line</a></p>\n";
  std::vector<std::pair<std::string, const ReportData*>> sections;
  for (std::size_t i = 0; i < meters.size(); ++i) {
    const ReportData& data = meters[i];
    // Ids come from the index and not from the meter's name, which could hold characters unfit for
    // an id or a script string.
    const std::string prefix = "m" + std::to_string(i) + "-";
    // Points into the caller's vector, which is const here, so the elements stay in place until
    // page_tail reads them.
    sections.emplace_back(prefix, &data);
    html += "<section id=\"m" + std::to_string(i) + "\">\n<h2 class=\"meter\">" +
            html_escape(data.meter) + "</h2>\n<p class=\"meta\">" +
            html_escape(range_text(data.first_time, data.last_time)) + ".";
    if (data.thinned) html += thinned_note(data);
    html += "</p>\n" + meter_body_html(data, prefix, "h3") + "</section>\n";
  }
  html += "<section id=\"line\">\n<h2 class=\"meter\">The line</h2>\n";
  // Buses are listed by runs that ended in the range, so this table can be empty although the
  // meters above have rounds.
  if (bus.buses.empty()) {
    html += "<p>No site run ended in this range.</p>\n";
  } else {
    html += "<table class=\"list\"><tr><th>run ended</th><th>port</th><th>utilisation</th></tr>\n";
    for (const BusRow& row : bus.buses)
      html += "<tr><td>" + html_escape(row.ended) + "</td><td>" + html_escape(row.port) +
              "</td><td>" + figure(100 * row.utilisation) + " %</td></tr>\n";
    html += "</table>\n";
  }
  html += "<h3>Each meter on the line</h3>\n";
  // The flag adds the meter column, needed here because the ledgers of all meters share one table.
  html += bus.ledgers.empty() ? std::string("<p>No ledger was kept in this range.</p>\n")
                              : ledgers_html(bus.ledgers, true);
  html += "<h3>Offline periods</h3>\n";
  if (bus.offline.empty()) {
    html += "<p>No meter went offline in this range.</p>\n";
  } else {
    html +=
        "<table class=\"list\"><tr><th>meter</th><th>from</th><th>to</th><th>rounds "
        "skipped</th><th>reason</th></tr>\n";
    // These rows come from build_bus_report, which has already dropped the link's own outages and
    // rows without a meter name.
    for (const OutageRow& outage : bus.offline)
      html += "<tr><td>" + html_escape(outage.meter) + "</td><td>" + html_escape(outage.began) +
              "</td><td>" + html_escape(outage.ended) + "</td><td>" +
              std::to_string(outage.rounds_missed) + "</td><td>" + html_escape(outage.reason) +
              "</td></tr>\n";
    html += "</table>\n";
  }
  html += "</section>\n";
  // The sections are passed in the order they were written; the line's section is not among them,
  // as it has no charts.
  return html + page_tail(sections);
}

}  // namespace bench_host
