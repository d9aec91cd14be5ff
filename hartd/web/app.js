// The plant list, live. Everything is built from the feed at /events: a
// snapshot first, then every reading as the collector takes it. Every text
// that comes from an instrument or the plant file is set as text, never as
// markup.
"use strict";

const SVG = "http://www.w3.org/2000/svg";
const TREND_SPAN_MS = 3600 * 1000;
const TREND_WIDTH = 180;
const TREND_HEIGHT = 36;

const rows = new Map();  // key -> { data, tr, cells }
let clockOffsetMs = 0;   // the collector's clock minus ours
let view = "local";

function el(tag, className) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  return e;
}

function number(value, digits) {
  if (typeof value !== "number" || !isFinite(value)) return "";
  const text = value.toPrecision(digits);
  return text.indexOf("e") >= 0 ? text : String(Number(text));
}

function age(ms) {
  if (ms < 0) ms = 0;
  const s = Math.floor(ms / 1000);
  if (s < 60) return s + " s";
  if (s < 3600) return Math.floor(s / 60) + " min " + (s % 60) + " s";
  if (s < 86400) return Math.floor(s / 3600) + " h " + Math.floor((s % 3600) / 60) + " min";
  return Math.floor(s / 86400) + " d";
}

function statusWords(record) {
  if (!record) return "";
  const bits = record.device_status;
  if (!Array.isArray(bits)) return "";
  return bits.length === 0 ? "OK" : bits.join(", ");
}

function makeRow(key) {
  const tr = el("tr");
  const names = ["site", "instrument", "tag", "pv num", "unit", "current num", "status",
                 "age num", "error", "trend", "by"];
  const cells = {};
  for (const name of names) {
    const td = el("td", name);
    cells[name.split(" ")[0]] = td;
    tr.appendChild(td);
  }
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("class", "trend");
  svg.setAttribute("width", TREND_WIDTH);
  svg.setAttribute("height", TREND_HEIGHT);
  svg.setAttribute("viewBox", "0 0 " + TREND_WIDTH + " " + TREND_HEIGHT);
  cells.trend.appendChild(svg);
  const entry = { data: null, tr: tr, cells: cells, svg: svg, trend: [] };
  rows.set(key, entry);
  document.getElementById("rows").appendChild(tr);
  return entry;
}

function drawTrend(entry) {
  const svg = entry.svg;
  while (svg.firstChild) svg.removeChild(svg.firstChild);
  const back = document.createElementNS(SVG, "rect");
  back.setAttribute("width", TREND_WIDTH);
  back.setAttribute("height", TREND_HEIGHT);
  svg.appendChild(back);
  const now = Date.now() + clockOffsetMs;
  const points = entry.trend.filter(p => p[0] >= now - TREND_SPAN_MS);
  entry.trend = points;
  svg.setAttribute("data-points", points.length);
  if (points.length === 0) return;
  // The last hour, or as much of it as there is (a minute at least), so a
  // trend shows from the first minutes on.
  const span = Math.max(60 * 1000, Math.min(TREND_SPAN_MS, now - points[0][0]));
  let low = Infinity, high = -Infinity;
  for (const p of points) { low = Math.min(low, p[1]); high = Math.max(high, p[1]); }
  const spread = high - low || Math.abs(high) || 1;
  const top = high + spread * 0.1, bottom = low - spread * 0.1;
  const xy = points.map(p => {
    const x = (1 - (now - p[0]) / span) * TREND_WIDTH;
    const y = TREND_HEIGHT - 2 - ((p[1] - bottom) / (top - bottom)) * (TREND_HEIGHT - 4);
    return x.toFixed(1) + "," + y.toFixed(1);
  });
  if (xy.length === 1) xy.push((TREND_WIDTH - 0.5).toFixed(1) + "," + xy[0].split(",")[1]);
  const line = document.createElementNS(SVG, "polyline");
  line.setAttribute("points", xy.join(" "));
  svg.appendChild(line);
  const title = document.createElementNS(SVG, "title");
  title.textContent = (span >= TREND_SPAN_MS ? "last hour: " : "last " + age(span) + ": ") +
    number(low, 6) + " to " + number(high, 6);
  svg.appendChild(title);
}

function showAge(entry) {
  const good = entry.data && entry.data.good;
  const t = good ? Date.parse(good.time) : NaN;
  entry.cells.age.textContent = isNaN(t) ? "never" : age(Date.now() + clockOffsetMs - t);
}

function show(data, trend) {
  const entry = rows.get(data.key) || makeRow(data.key);
  entry.data = data;
  const c = entry.cells;
  const good = data.good;
  const last = data.last;
  c.site.textContent = data.site;
  c.instrument.textContent = data.target + " on " + data.port;
  c.tag.textContent = data.tag || "";
  c.pv.textContent = good ? number(good.pv, 6) : "";
  c.unit.textContent = good && good.pv_unit ? good.pv_unit : "";
  c.current.textContent = good && typeof good.loop_current_ma === "number"
    ? number(good.loop_current_ma, 5) + " mA" : "";
  c.status.textContent = statusWords(good);
  c.error.textContent = last && !last.ok ? (last.error || "failed") : "";
  c.by.textContent = data.collector + (data.online ? "" : " (offline)");
  entry.tr.classList.toggle("failed", !!(last && !last.ok));
  entry.tr.classList.toggle("offline", !data.online);
  if (trend) {
    entry.trend = trend.slice();
  } else if (good && typeof good.pv === "number") {
    const t = Date.parse(good.time);
    const lastPoint = entry.trend[entry.trend.length - 1];
    if (!lastPoint || lastPoint[0] < t) entry.trend.push([t, good.pv]);
  }
  entry.tr.dataset.pv = good && typeof good.pv === "number" ? good.pv : "";
  showAge(entry);
  drawTrend(entry);
}

function snapshot(message) {
  clockOffsetMs = message.now - Date.now();
  view = message.view;
  document.body.dataset.view = view;
  document.getElementById("collector").textContent =
    view === "broker" ? "(every collector, through the broker; served by " + message.collector + ")"
                      : "(" + message.collector + ")";
  for (const entry of rows.values()) entry.tr.remove();
  rows.clear();
  for (const row of message.rows) show(row, row.trend);
  document.body.dataset.rows = rows.size;
}

function handle(message) {
  switch (message.type) {
    case "snapshot":
      snapshot(message);
      break;
    case "reading":
      show(message.row, null);
      break;
    case "gone": {
      const entry = rows.get(message.key);
      if (entry) { entry.tr.remove(); rows.delete(message.key); }
      break;
    }
    case "collector":
      for (const entry of rows.values()) {
        if (entry.data && entry.data.collector === message.collector) {
          entry.data.online = message.online;
          show(entry.data, entry.trend);
        }
      }
      break;
    case "plant":
      // The plant file was read again: start from a new snapshot.
      feed.close();
      connect();
      break;
  }
  document.body.dataset.rows = rows.size;
}

let feed = null;
function connect() {
  feed = new EventSource("/events");
  feed.onopen = () => {
    document.body.dataset.state = "live";
    document.getElementById("state").textContent = "live";
  };
  feed.onmessage = event => {
    document.body.dataset.events = Number(document.body.dataset.events) + 1;
    handle(JSON.parse(event.data));
  };
  feed.onerror = () => {
    document.body.dataset.state = "lost";
    document.getElementById("state").textContent = "connection lost, trying again";
  };
}

connect();
setInterval(() => {
  for (const entry of rows.values()) showAge(entry);
}, 1000);
setInterval(() => {
  for (const entry of rows.values()) drawTrend(entry);
}, 30000);
