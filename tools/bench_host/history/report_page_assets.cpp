/*
 * Holds the report page's style sheet and script as two string constants, to be written whole into
 * a page. In the browser the script walks `REPORTS`, an array of sections that each carry `data`
 * and `prefix`, and draws a voltage chart, a current chart and a colour key for each. While
 * drawing it gathers counts, label checks and errors in one `check` object shared by the sections.
 * At the end that object goes into the `report-check` element as JSON, also when drawing stopped
 * on an exception, so the page tells what was really drawn.
 */
#include "report_page_assets.h"

namespace bench_host {

// The raw string runs to the first `)css"`, so the rules must not contain that sequence. `.chart`
// has a fixed height because its div is empty until the script fills it, and the chart is sized
// from the div. The `max-width: 600px` block must stay below the rules it overrides: selectors of
// equal weight are settled by order, so moving it above `.chart` would keep 320px on a narrow
// screen instead of 240px. `.labels` reserves one line for the legend, so the page doesn't shift
// when its text arrives. `.swatch` has no colour here; the script sets it inline.
const char kPageStyle[] = R"css(
body { font-family: sans-serif; margin: 1.5em 2em; color: #222; max-width: 1200px; }
h1 { font-size: 1.5em; margin-bottom: 0.2em; }
h2 { font-size: 1.15em; margin-top: 1.4em; border-bottom: 1px solid #ccc; }
h2.meter { font-size: 1.35em; margin-top: 2em; border-bottom: 2px solid #888; }
h3 { font-size: 1.05em; margin-top: 1.2em; border-bottom: 1px solid #e4e4e4; }
.meta { color: #555; }
.summary { display: flex; gap: 2em; flex-wrap: wrap; align-items: flex-start; }
table { border-collapse: collapse; }
th, td { padding: 0.2em 0.7em; border-bottom: 1px solid #e4e4e4; text-align: right; }
table.list td, table.list th { text-align: left; }
/* A wide list scrolls on its own; times and names never break inside. */
table.list { display: block; overflow-x: auto; max-width: 100%; }
table.list td, table.figures th { white-space: nowrap; }
.chart { width: 100%; height: 320px; }
.labels { min-height: 1.4em; font-size: 0.85em; }
.key { font-size: 0.9em; }
@media (max-width: 600px) {
  body { margin: 0.8em; }
  th, td { padding: 0.2em 0.4em; }
  .chart { height: 240px; }
}
.swatch { display: inline-block; width: 0.9em; height: 0.9em; vertical-align: middle; margin: 0 0.3em 0 1em; }
)css";

// A row is a time in milliseconds, three voltages, then three currents: offset 3 slices columns 4
// to 6. Values from 220 to 240 get a pad of 1, so the axis runs from 219 to 241; with no values or
// limits `low` stays above `high` and the library picks the range. `underlayCallback` runs on each
// redraw and starts its counts afresh, while `check` takes them once, after construction, so
// zooming doesn't add to them. Limit bands are summed over both charts, marks and alarms from the
// currents chart alone. A ninth failure kind reuses the first colour.
const char kPageScript[] = R"js(
(function () {
  'use strict';
  var check = { charts: [], failure_marks: 0, alarm_periods: 0, limit_bands: 0, band_spans: [],
                clipped_labels: [], overlapping_labels: [], errors: [] };
  function publish() {
    document.getElementById('report-check').textContent = JSON.stringify(check);
  }
  window.addEventListener('error', function (e) { check.errors.push(String(e.message)); publish(); });

  var PHASE_COLORS = ['#d62728', '#2ca02c', '#1f77b4'];
  var KIND_COLORS = ['#ff7f0e', '#9467bd', '#8c564b', '#e377c2', '#7f7f7f', '#bcbd22', '#17becf', '#000000'];

  var MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  function two(n) { return (n < 10 ? '0' : '') + n; }
  // Every time label says the hour, minute and second (the library's own
  // shows bare seconds such as "43.500" when zoomed in); the milliseconds
  // when the ticks are closer than a second, the day when they are a day apart.
  function timeText(date, granularity) {
    var text = two(date.getUTCHours()) + ':' + two(date.getUTCMinutes()) + ':' + two(date.getUTCSeconds());
    if (granularity < Dygraph.Granularity.SECONDLY)
      text += '.' + String(1000 + date.getUTCMilliseconds()).slice(1);
    if (granularity >= Dygraph.Granularity.DAILY)
      text = two(date.getUTCDate()) + '&#160;' + MONTHS[date.getUTCMonth()] + '&#160;' + text;
    return text;
  }
  function legendTime(ms) {
    var date = new Date(ms);
    return date.getUTCFullYear() + '-' + two(date.getUTCMonth() + 1) + '-' + two(date.getUTCDate()) +
           ' ' + timeText(date, Dygraph.Granularity.MILLISECONDLY);
  }
  function overlaps(a, b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  }

  function withAlpha(hex, alpha) {
    var n = parseInt(hex.slice(1), 16);
    return 'rgba(' + (n >> 16) + ',' + ((n >> 8) & 255) + ',' + (n & 255) + ',' + alpha + ')';
  }

  // One meter's charts and key; its elements' ids begin with `prefix`.
  function drawSection(REPORT, prefix) {
    if (!REPORT.charts) return;
    var kindColor = {};
    Object.keys(REPORT.kinds).forEach(function (kind, i) { kindColor[kind] = KIND_COLORS[i % KIND_COLORS.length]; });

    function drawChart(id, names, offset) {
      var rows = REPORT.rows.map(function (r) {
        return [new Date(r[0])].concat(r.slice(1 + offset, 4 + offset));
      });
      // The limits must be in view even when the values never come near them.
      var low = Infinity, high = -Infinity;
      rows.forEach(function (r) {
        for (var i = 1; i < r.length; ++i) if (r[i] !== null) { low = Math.min(low, r[i]); high = Math.max(high, r[i]); }
      });
      // Each run's limits are drawn over that run's rounds only.
      var bands = [];
      REPORT.limits.forEach(function (run) {
        names.forEach(function (name, i) {
          (run.signals[name] || []).forEach(function (l) {
            bands.push({ color: PHASE_COLORS[i], limit: l.limit, recovery: l.recovery,
                         begin: run.begin, end: run.end });
            low = Math.min(low, l.limit, l.recovery); high = Math.max(high, l.limit, l.recovery);
          });
        });
      });
      var options = {
        labels: ['time'].concat(names),
        colors: PHASE_COLORS,
        labelsUTC: true,
        legend: 'always',
        labelsDiv: id + '-labels',
        connectSeparatedPoints: false,
        drawPoints: rows.length <= 400,
        pointSize: 1.5,
        // Room for the longest time label ("04 Mar 15:20:30") and for six-digit values.
        axes: { x: { axisLabelWidth: 120, pixelsPerLabel: 130, axisLabelFormatter: timeText,
                     valueFormatter: legendTime },
                y: { axisLabelWidth: 70 } },
        underlayCallback: function (ctx, area, g) {
          var drawn = { alarms: 0, bands: 0, marks: 0, band_spans: [] };
          ctx.save();
          ctx.fillStyle = 'rgba(214,39,40,0.10)';
          REPORT.alarms.forEach(function (p) {
            var x1 = g.toDomXCoord(new Date(p.begin)), x2 = g.toDomXCoord(new Date(p.end));
            ctx.fillRect(x1, area.y, Math.max(2, x2 - x1), area.h);
            drawn.alarms++;
          });
          bands.forEach(function (b) {
            var y1 = g.toDomYCoord(b.limit), y2 = g.toDomYCoord(b.recovery);
            var x1 = Math.max(area.x, g.toDomXCoord(new Date(b.begin)));
            var x2 = Math.min(area.x + area.w, Math.max(x1 + 2, g.toDomXCoord(new Date(b.end))));
            ctx.fillStyle = withAlpha(b.color, 0.15);
            ctx.fillRect(x1, Math.min(y1, y2), x2 - x1, Math.max(2, Math.abs(y2 - y1)));
            ctx.strokeStyle = b.color;
            ctx.setLineDash([6, 4]);
            ctx.beginPath(); ctx.moveTo(x1, y1); ctx.lineTo(x2, y1); ctx.stroke();
            drawn.bands++;
            drawn.band_spans.push([b.begin, b.end]);
          });
          ctx.setLineDash([]);
          REPORT.failures.forEach(function (f) {
            var x = g.toDomXCoord(new Date(f.t));
            ctx.fillStyle = kindColor[f.kind] || '#000';
            ctx.fillRect(x - 1, area.y + area.h - 14, 3, 14);
            drawn.marks++;
          });
          ctx.restore();
          g.reportDrawn = drawn;
        }
      };
      // The library lifts the lowest value label only part way: where it
      // would still reach into the time labels, it is lifted clear of them.
      options.drawCallback = function (g) {
        var area = g.getArea(), floor = area.y + area.h + 3;
        var ys = document.getElementById(id).querySelectorAll('.dygraph-axis-label-y');
        for (var n = 0; n < ys.length; ++n) {
          var label = ys[n].parentNode.style.top ? ys[n].parentNode : ys[n];
          var top = parseFloat(label.style.top);
          if (!isNaN(top) && top + label.offsetHeight > floor)
            label.style.top = (floor - label.offsetHeight) + 'px';
        }
      };
      if (low <= high) {
        var pad = Math.max((high - low) * 0.05, 0.5);
        options.valueRange = [low - pad, high + pad];
      }
      var g = new Dygraph(document.getElementById(id), rows, options);
      var points = 0, drawnLow = null, drawnHigh = null;
      for (var r = 0; r < g.numRows(); ++r) {
        var any = false;
        for (var c = 1; c < g.numColumns(); ++c) {
          var v = g.getValue(r, c);
          if (v === null) continue;
          any = true;
          drawnLow = drawnLow === null ? v : Math.min(drawnLow, v);
          drawnHigh = drawnHigh === null ? v : Math.max(drawnHigh, v);
        }
        if (any) points++;
      }
      check.charts.push({ id: id, series: g.numColumns() - 1, rows: g.numRows(), points: points,
                          min: drawnLow, max: drawnHigh });
      var drawn = g.reportDrawn || { alarms: 0, bands: 0, marks: 0, band_spans: [] };
      check.limit_bands += drawn.bands;
      // A label wider than its box is cut off by the library's overflow rule.
      var labels = document.getElementById(id).querySelectorAll('.dygraph-axis-label');
      for (var k = 0; k < labels.length; ++k)
        if (labels[k].scrollWidth > labels[k].clientWidth + 1) check.clipped_labels.push(labels[k].textContent);
      // Every label and axis title as drawn: none may cover another.
      var texts = document.getElementById(id).querySelectorAll(
          '.dygraph-axis-label, .dygraph-label');
      var boxes = [];
      for (var t = 0; t < texts.length; ++t) {
        var range = document.createRange();
        range.selectNodeContents(texts[t]);
        var box = range.getBoundingClientRect();
        if (box.width > 0 && box.height > 0) boxes.push({ text: texts[t].textContent, box: box });
      }
      for (var i1 = 0; i1 < boxes.length; ++i1)
        for (var i2 = i1 + 1; i2 < boxes.length; ++i2)
          if (overlaps(boxes[i1].box, boxes[i2].box))
            check.overlapping_labels.push([boxes[i1].text, boxes[i2].text]);
      var xLabels = [];
      var xTexts = document.getElementById(id).querySelectorAll('.dygraph-axis-label-x');
      for (var x = 0; x < xTexts.length; ++x) xLabels.push(xTexts[x].textContent.replace(/\u00a0/g, ' '));
      // Where the lines of the first series are broken, as drawn rows.
      var gaps = 0;
      for (var q = 1; q < g.numRows(); ++q)
        if (g.getValue(q, 1) === null && g.getValue(q - 1, 1) !== null) gaps++;
      check.charts[check.charts.length - 1].gaps = gaps;
      check.charts[check.charts.length - 1].x_labels = xLabels;
      return drawn;
    }

    drawChart(prefix + 'voltages', ['Ua', 'Ub', 'Uc'], 0);
    // Marks and periods are the same on both charts: counted once.
    var drawn = drawChart(prefix + 'currents', ['Ia', 'Ib', 'Ic'], 3);
    check.failure_marks += drawn.marks;
    check.alarm_periods += drawn.alarms;
    check.band_spans = check.band_spans.concat(drawn.band_spans);
    var key = document.getElementById(prefix + 'key');
    var parts = ['<span class="swatch" style="background:rgba(214,39,40,0.25)"></span>alarm standing',
                 '<span class="swatch" style="background:rgba(0,0,0,0.15);border-top:2px dashed #555"></span>limit to recovery value'];
    Object.keys(kindColor).forEach(function (kind) {
      var span = document.createElement('span');
      span.textContent = kind;
      parts.push('<span class="swatch" style="background:' + kindColor[kind] + '"></span>failed round: ' +
                 span.innerHTML + ' (' + REPORT.kinds[kind] + ')');
    });
    key.innerHTML = parts.join('');
  }

  try {
    if (typeof Dygraph !== 'function') throw new Error('the chart library is missing');
    REPORTS.forEach(function (section) { drawSection(section.data, section.prefix); });
  } catch (e) {
    check.errors.push(String(e && e.message || e));
  }
  publish();
})();
)js";

}  // namespace bench_host
