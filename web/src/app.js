// The page of gbn view: it asks the server for what the screen can show and
// draws it. It trusts nothing of its own: every value comes from the API.
import uPlot from "uplot";

const $ = (id) => document.getElementById(id);
const state = {
  info: null, lines: [], shown: [], byIndex: new Map(), map: null, selected: -1,
  colour: "", profiles: [], sortKey: "name", sortDown: false, plots: [], profileLine: -1,
};
window.gbnView = state; // for the browser tests and the curious
// where a map point lies on the page, in CSS pixels
state.screenOf = (x, y) => {
  const c = document.getElementById("map"), r = c.getBoundingClientRect(), dpr = window.devicePixelRatio || 1;
  const [sx, sy] = toScreen(x, y, c.width, c.height);
  return [r.left + sx / dpr, r.top + sy / dpr];
};

// --- talking to the server ----------------------------------------------

async function api(path) {
  const res = await fetch(path, { credentials: "same-origin" });
  let body;
  try { body = await res.json(); } catch { body = { error: `${res.status} ${res.statusText}` }; }
  if (!res.ok) throw new Error(body.error || `${res.status}`);
  return body;
}

let errorTimer = 0;
function showError(err) {
  const box = $("error");
  box.textContent = String(err.message || err);
  box.hidden = false;
  clearTimeout(errorTimer);
  errorTimer = setTimeout(() => { box.hidden = true; }, 8000);
}

function status(text) { $("status").textContent = text; }

// --- colours ----------------------------------------------------------------

const STOPS = [[68, 1, 84], [71, 44, 122], [59, 81, 139], [44, 113, 142], [33, 144, 141],
  [39, 173, 129], [92, 200, 99], [170, 220, 50], [253, 231, 37]];
const BINS = 64;
const PALETTE = Array.from({ length: BINS }, (_, i) => {
  const t = (i / (BINS - 1)) * (STOPS.length - 1), k = Math.min(Math.floor(t), STOPS.length - 2), f = t - k;
  const c = STOPS[k].map((v, j) => Math.round(v + (STOPS[k + 1][j] - v) * f));
  return `rgb(${c[0]},${c[1]},${c[2]})`;
});

// 2 and 98 % of the values, so one spike does not paint the map one colour
function stretch(lines) {
  const all = [];
  for (const l of lines) if (l.v) for (const v of l.v) if (v !== null) all.push(v);
  if (!all.length) return null;
  all.sort((a, b) => a - b);
  const at = (p) => all[Math.min(all.length - 1, Math.max(0, Math.round(p * (all.length - 1))))];
  let lo = at(0.02), hi = at(0.98);
  if (!(hi > lo)) { lo = all[0]; hi = all[all.length - 1]; }
  return { lo, hi };
}

function binOf(v, range) {
  if (v === null || !range) return -1;
  const t = range.hi > range.lo ? (v - range.lo) / (range.hi - range.lo) : 0.5;
  return Math.max(0, Math.min(BINS - 1, Math.floor(t * BINS)));
}

// --- the map ------------------------------------------------------------------

const view = { cx: 0, cy: 0, scale: 1, kx: 1 };
let overlay, grid = null;

function canvasSize(c) {
  const r = c.getBoundingClientRect(), dpr = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(r.width * dpr)), h = Math.max(1, Math.round(r.height * dpr));
  if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
  return { w, h, dpr };
}

function toScreen(x, y, w, h) {
  return [w / 2 + (x - view.cx) * view.scale * view.kx, h / 2 - (y - view.cy) * view.scale];
}

function fitView() {
  const m = state.map;
  if (!m) return;
  const { w, h } = canvasSize($("map"));
  const [x0, y0, x1, y1] = m.box;
  view.cx = (x0 + x1) / 2; view.cy = (y0 + y1) / 2;
  const dx = Math.max((x1 - x0) * view.kx, 1e-9), dy = Math.max(y1 - y0, 1e-9);
  view.scale = 0.9 * Math.min(w / dx, h / dy);
}

// geographic tracks: across the antimeridian unwrapped, x shrunk by the cosine of the mid latitude
function prepareMap(m) {
  const gcs = state.info.axes && /GCS/.test(state.info.axes.how || "") ||
    (state.info.axes && /^(LON|LONG|LONGITUDE)$/i.test(state.info.axes.x));
  let [x0, y0, x1, y1] = m.extent;
  if (gcs && x1 - x0 > 180) {
    for (const l of m.lines) l.x = l.x.map((x) => (x !== null && x < 0 ? x + 360 : x));
    x0 = Infinity; x1 = -Infinity;
    for (const l of m.lines) for (const x of l.x) if (x !== null) { x0 = Math.min(x0, x); x1 = Math.max(x1, x); }
  }
  view.kx = gcs ? Math.max(0.05, Math.cos(((y0 + y1) / 2) * Math.PI / 180)) : 1;
  m.box = [x0, y0, x1, y1];
  m.gcs = gcs;
  const counts = new Map();
  for (const l of m.lines) {
    const t = state.byIndex.get(l.i).type;
    counts.set(t, (counts.get(t) || 0) + 1);
  }
  m.mainType = [...counts.entries()].sort((a, b) => b[1] - a[1])[0]?.[0];
  m.range = stretch(m.lines);
}

function drawMap() {
  const c = $("map"), m = state.map;
  const { w, h, dpr } = canvasSize(c);
  const g = c.getContext("2d");
  g.fillStyle = "#fff";
  g.fillRect(0, 0, w, h);
  grid = new Map();
  if (!m) return;
  g.lineWidth = 1.6 * dpr;
  g.lineCap = "round";
  const CELL = 16 * dpr;
  // file order, so that where tracks cross the later line lies on top
  for (const l of m.lines) {
    const line = state.byIndex.get(l.i);
    g.setLineDash(line.type !== m.mainType ? [6 * dpr, 4 * dpr] : []);
    const paths = new Map();
    let px = 0, py = 0, open = false;
    for (let k = 0; k < l.x.length; k++) {
      if (l.x[k] === null || l.y[k] === null) { open = false; continue; }
      const [sx, sy] = toScreen(l.x[k], l.y[k], w, h);
      const key = `${Math.floor(sx / CELL)},${Math.floor(sy / CELL)}`;
      if (sx >= 0 && sy >= 0 && sx < w && sy < h) {
        if (!grid.has(key)) grid.set(key, []);
        grid.get(key).push([sx, sy, l.i, k]);
      }
      if (open) {
        const b = l.v ? binOf(l.v[k], m.range) : -1;
        if (!paths.has(b)) paths.set(b, new Path2D());
        const p = paths.get(b);
        p.moveTo(px, py);
        p.lineTo(sx, sy);
      }
      px = sx; py = sy; open = true;
    }
    for (const [b, p] of paths) {
      g.strokeStyle = b < 0 ? "#455a64" : PALETTE[b];
      g.stroke(p);
    }
  }
  g.setLineDash([]);
  drawLabels(g, w, h, dpr);
  drawOverlay();
  drawColourBar();
  document.body.dataset.mapReady = "1";
}

// line numbers at the start of each track, never two overlapping
function drawLabels(g, w, h, dpr) {
  const m = state.map, placed = [];
  g.font = `${11 * dpr}px system-ui, sans-serif`;
  g.fillStyle = "#263238";
  g.textBaseline = "middle";
  const ends = [];
  for (const l of m.lines) {
    const ok = (k) => l.x[k] !== null && l.y[k] !== null;
    let a = 0, b = l.x.length - 1;
    while (a < l.x.length && !ok(a)) a++;
    while (b > a && !ok(b)) b--;
    if (a === l.x.length) continue;
    // each label beyond its end of the track, away from the track
    const along = Math.sign(l.x[b] - l.x[a]) || 1;
    ends.push([l, a, -along]);
    if (b > a) ends.push([l, b, along]);
  }
  for (const [l, k, out] of ends) {
    const [sx, sy] = toScreen(l.x[k], l.y[k], w, h);
    const text = state.byIndex.get(l.i).name, tw = g.measureText(text).width + 4 * dpr, th = 13 * dpr;
    const r = [out > 0 ? sx + 3 * dpr : sx - 3 * dpr - tw, sy - th / 2, tw, th];
    if (r[0] < 0 || r[1] < 0 || r[0] + tw > w || r[1] + th > h) continue;
    if (placed.some((q) => r[0] < q[0] + q[2] && q[0] < r[0] + r[2] && r[1] < q[1] + q[3] && q[1] < r[1] + r[3])) continue;
    placed.push(r);
    g.fillText(text, r[0] + 2 * dpr, sy);
  }
}

let marker = null;
function drawOverlay() {
  const c = overlay, m = state.map;
  const { w, h, dpr } = canvasSize(c);
  const g = c.getContext("2d");
  g.clearRect(0, 0, w, h);
  if (!m) return;
  const l = m.lines.find((q) => q.i === state.selected);
  if (l) {
    g.strokeStyle = "rgba(21,101,192,.55)";
    g.lineWidth = 6 * dpr;
    g.lineJoin = "round";
    g.beginPath();
    let open = false;
    for (let k = 0; k < l.x.length; k++) {
      if (l.x[k] === null || l.y[k] === null) { open = false; continue; }
      const [sx, sy] = toScreen(l.x[k], l.y[k], w, h);
      if (open) g.lineTo(sx, sy); else g.moveTo(sx, sy);
      open = true;
    }
    g.stroke();
    if (marker !== null) {
      const p = positionAt(l, marker);
      if (p) {
        const [sx, sy] = toScreen(p[0], p[1], w, h);
        g.fillStyle = "#d32f2f";
        g.strokeStyle = "#fff";
        g.lineWidth = 2 * dpr;
        g.beginPath();
        g.arc(sx, sy, 6 * dpr, 0, 2 * Math.PI);
        g.fill();
        g.stroke();
      }
    }
  }
}

// where a fid lies along a decimated track, between the kept fids around it
function positionAt(l, fid) {
  const f = l.f;
  if (!f.length || fid < f[0] || fid > f[f.length - 1]) return null;
  let lo = 0, hi = f.length - 1;
  while (hi - lo > 1) { const mid = (lo + hi) >> 1; if (f[mid] <= fid) lo = mid; else hi = mid; }
  if (l.x[lo] === null || l.x[hi] === null) return null;
  const t = f[hi] > f[lo] ? (fid - f[lo]) / (f[hi] - f[lo]) : 0;
  return [l.x[lo] + (l.x[hi] - l.x[lo]) * t, l.y[lo] + (l.y[hi] - l.y[lo]) * t];
}

function drawColourBar() {
  const c = $("colourbar"), m = state.map, g = c.getContext("2d");
  c.hidden = !(m && m.range);
  if (c.hidden) return;
  g.clearRect(0, 0, c.width, c.height);
  const bw = (c.width - 20) / BINS;
  PALETTE.forEach((p, i) => { g.fillStyle = p; g.fillRect(10 + i * bw, 6, bw + 0.5, 14); });
  g.fillStyle = "#263238";
  g.font = "11px system-ui, sans-serif";
  g.textBaseline = "top";
  g.textAlign = "left";
  g.fillText(fmt(m.range.lo), 10, 24);
  g.textAlign = "right";
  g.fillText(fmt(m.range.hi), c.width - 10, 24);
  g.textAlign = "center";
  g.fillText(`${state.colour} (2–98 %)`, c.width / 2, 24);
}

function fmt(v) {
  if (v === null || v === undefined) return "";
  const a = Math.abs(v);
  return a !== 0 && (a < 1e-4 || a >= 1e6) ? v.toExponential(3) : String(+v.toPrecision(6));
}

function nearest(ev) {
  const c = $("map"), r = c.getBoundingClientRect(), dpr = window.devicePixelRatio || 1;
  const sx = (ev.clientX - r.left) * dpr, sy = (ev.clientY - r.top) * dpr, CELL = 16 * dpr;
  let best = null, bestD = (8 * dpr) ** 2;
  const gx = Math.floor(sx / CELL), gy = Math.floor(sy / CELL);
  for (let i = gx - 1; i <= gx + 1; i++) for (let j = gy - 1; j <= gy + 1; j++) {
    for (const p of grid?.get(`${i},${j}`) || []) {
      const d = (p[0] - sx) ** 2 + (p[1] - sy) ** 2;
      if (d < bestD) { bestD = d; best = p; }
    }
  }
  return best;
}

function setUpMapEvents() {
  const c = $("map");
  overlay = document.createElement("canvas");
  overlay.id = "map-overlay";
  Object.assign(overlay.style, { position: "absolute", left: 0, top: 0, width: "100%", height: "100%", pointerEvents: "none" });
  c.after(overlay);
  let drag = null;
  c.addEventListener("mousedown", (ev) => { drag = { x: ev.clientX, y: ev.clientY, moved: false }; c.classList.add("dragging"); });
  window.addEventListener("mouseup", (ev) => {
    c.classList.remove("dragging");
    if (drag && !drag.moved && ev.target === c) {
      const p = nearest(ev);
      if (p) select(p[2]);
    }
    drag = null;
  });
  c.addEventListener("mousemove", (ev) => {
    const dpr = window.devicePixelRatio || 1;
    if (drag) {
      const dx = ev.clientX - drag.x, dy = ev.clientY - drag.y;
      if (Math.abs(dx) + Math.abs(dy) > 2) drag.moved = true;
      if (drag.moved) {
        view.cx -= (dx * dpr) / (view.scale * view.kx);
        view.cy += (dy * dpr) / view.scale;
        drag.x = ev.clientX; drag.y = ev.clientY;
        scheduleDraw();
      }
      return;
    }
    const p = nearest(ev), m = state.map;
    if (!p) { $("hover").textContent = ""; return; }
    const l = m.lines.find((q) => q.i === p[2]);
    const v = l.v ? `, ${state.colour} ${fmt(l.v[p[3]])}` : "";
    $("hover").textContent = `line ${state.byIndex.get(p[2]).name}, fid ${l.f[p[3]]}${v}`;
  });
  c.addEventListener("mouseleave", () => { $("hover").textContent = ""; });
  c.addEventListener("wheel", (ev) => {
    ev.preventDefault();
    const r = c.getBoundingClientRect(), dpr = window.devicePixelRatio || 1;
    const { w, h } = canvasSize(c);
    const sx = (ev.clientX - r.left) * dpr, sy = (ev.clientY - r.top) * dpr;
    const wx = view.cx + (sx - w / 2) / (view.scale * view.kx), wy = view.cy - (sy - h / 2) / view.scale;
    const k = Math.exp(-ev.deltaY * 0.0015);
    view.scale *= k;
    view.cx = wx - (sx - w / 2) / (view.scale * view.kx);
    view.cy = wy + (sy - h / 2) / view.scale;
    scheduleDraw();
  }, { passive: false });
  c.addEventListener("dblclick", () => { fitView(); scheduleDraw(); });
  window.addEventListener("resize", () => { scheduleDraw(); layoutPlots(); });
}

let drawPending = false;
function scheduleDraw() {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => { drawPending = false; drawMap(); });
}

function mapWidth() { return Math.round($("map").getBoundingClientRect().width * (window.devicePixelRatio || 1)); }

async function loadMap(asked) {
  if (!state.info.axes) { status("no coordinate channels: no map"); document.body.dataset.mapReady = "1"; return; }
  status("reading the tracks…");
  const m = await (asked || api(`/api/map?width=${mapWidth()}&channel=${encodeURIComponent(state.colour)}`));
  prepareMap(m);
  const first = !state.map;
  state.map = m;
  if (first) fitView();
  drawMap();
  status(`${state.lines.length} lines, ${state.info.rows.toLocaleString()} fids`);
}

// --- the line list ----------------------------------------------------------

function renderLines() {
  const q = $("filter").value.trim().toLowerCase();
  const key = state.sortKey, dir = state.sortDown ? -1 : 1;
  state.shown = state.lines.filter((l) => !q || [l.name, l.type, l.flight, l.date].some((v) => String(v).toLowerCase().includes(q)));
  state.shown.sort((a, b) => (key === "name" ? (a.number - b.number || a.type - b.type) : a[key] - b[key]) * dir || a.i - b.i);
  const body = $("lines").tBodies[0];
  body.replaceChildren(...state.shown.map((l) => {
    const tr = document.createElement("tr");
    tr.dataset.i = l.i;
    if (l.i === state.selected) tr.className = "selected";
    for (const v of [l.name, l.type, l.flight, l.date, l.rows.toLocaleString()]) {
      const td = document.createElement("td");
      td.textContent = v;
      tr.append(td);
    }
    return tr;
  }));
  for (const th of $("lines").tHead.rows[0].cells) {
    th.classList.toggle("sorted", th.dataset.key === key);
    th.classList.toggle("down", th.dataset.key === key && state.sortDown);
  }
}

function step(by) {
  if (!state.shown.length) return;
  const at = state.shown.findIndex((l) => l.i === state.selected);
  const next = at < 0 ? 0 : Math.max(0, Math.min(state.shown.length - 1, at + by));
  select(state.shown[next].i);
}

function setUpLineEvents() {
  $("filter").addEventListener("input", renderLines);
  $("lines").tHead.addEventListener("click", (ev) => {
    const key = ev.target.dataset?.key;
    if (!key) return;
    state.sortDown = state.sortKey === key ? !state.sortDown : false;
    state.sortKey = key;
    renderLines();
  });
  $("lines").tBodies[0].addEventListener("click", (ev) => {
    const tr = ev.target.closest("tr");
    if (tr) select(+tr.dataset.i);
  });
  document.addEventListener("keydown", (ev) => {
    if (ev.target instanceof HTMLInputElement || ev.target instanceof HTMLSelectElement) return;
    if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
      ev.preventDefault();
      step(ev.key === "ArrowDown" ? 1 : -1);
    }
  });
}

// --- selecting a line: its profiles and statistics ------------------------------

async function select(i) {
  state.selected = i;
  marker = null;
  for (const tr of $("lines").tBodies[0].rows) {
    const on = +tr.dataset.i === i;
    tr.classList.toggle("selected", on);
    if (on) tr.scrollIntoView({ block: "nearest" });
  }
  drawOverlay();
  const l = state.byIndex.get(i);
  $("profile-title").textContent = `line ${l.name}, flight ${l.flight}, ${l.date}, fids ${l.startFid}–${l.endFid}`;
  // the profile first: the server reads one request at a time
  await loadProfile(i, null);
  await loadStats(i);
}

async function loadStats(i) {
  try {
    const s = await api(`/api/stats?line=${i}`);
    if (state.selected !== i) return;
    const rows = s.channels.map((c) => `<tr><td>${esc(c.name)}</td><td class="n">${fmt(c.min)}</td><td class="n">${fmt(c.mean)}</td><td class="n">${fmt(c.max)}</td></tr>`);
    $("stats").innerHTML = `<tr><th>channel</th><th>min</th><th>mean</th><th>max</th></tr>${rows.join("")}`;
  } catch (err) { $("stats").innerHTML = ""; showError(err); }
}

function plotWidth() { return Math.max(200, Math.floor($("profile").getBoundingClientRect().width) - 4); }

let profileSeq = 0;
async function loadProfile(i, range) {
  const seq = ++profileSeq;
  if (!state.profiles.length) { clearPlots(); return; }
  const q = range ? `&from=${Math.floor(range[0])}&to=${Math.ceil(range[1])}` : "";
  let p;
  try {
    p = await api(`/api/profile?line=${i}&channels=${state.profiles.map(encodeURIComponent).join(",")}&width=${plotWidth()}${q}`);
  } catch (err) {
    if (seq === profileSeq) { clearPlots(); $("profile-title").textContent += ` — ${err.message}`; showError(err); }
    return;
  }
  if (seq !== profileSeq || state.selected !== i) return;
  document.body.dataset.profilePoints = String(p.x.length);
  document.body.dataset.profileRaw = String(p.raw);
  document.body.dataset.profileTotal = String(p.total);
  if (range && state.plots.length && state.profileLine === i) {
    state.refining = true;
    for (let c = 0; c < state.plots.length; c++) state.plots[c].setData([p.x, ...p.channels[c].series], false);
    state.refining = false;
  } else {
    buildPlots(p);
  }
  state.profileLine = i;
}

function clearPlots() {
  for (const u of state.plots) u.destroy();
  state.plots = [];
}

const CURVE_COLOURS = ["#1565c0", "#c62828", "#2e7d32", "#6a1b9a", "#ef6c00", "#00838f", "#5d4037", "#ad1457", "#9e9d24", "#37474f"];
let refineTimer = 0;

function buildPlots(p) {
  clearPlots();
  const sync = uPlot.sync("profiles");
  const height = Math.max(80, Math.floor(($("profile-pane").clientHeight - 48) / Math.max(1, p.channels.length)));
  p.channels.forEach((ch, c) => {
    const series = [{ label: "fid" }, ...ch.series.map((_, k) => ({
      label: ch.series.length > 1 ? `${ch.name}[${k}]` : ch.name,
      stroke: CURVE_COLOURS[(c + k) % CURVE_COLOURS.length],
      width: 1.25, spanGaps: false, points: { show: false },
    }))];
    const opts = {
      width: plotWidth(), height, series, legend: { show: false },
      scales: { x: { time: false } },
      axes: [{ show: c === p.channels.length - 1 }, { size: 70, label: ch.name, labelSize: 16, values: (u, vals) => vals.map(fmt) }],
      cursor: { sync: { key: sync.key, setSeries: false }, drag: { x: true, y: false } },
      hooks: {
        setCursor: [(u) => {
          const idx = u.cursor.idx;
          marker = idx === null || idx === undefined ? null : u.data[0][idx];
          drawOverlay();
          if (marker !== null && u === state.plots[0]) {
            const parts = state.plots.map((q) => q.series.slice(1).map((s, k) => `${s.label} ${fmt(q.data[k + 1][idx])}`).join(", "));
            $("readout").textContent = `fid ${marker}: ${parts.join("; ")}`;
          }
        }],
        setScale: [(u, key) => {
          if (key !== "x" || state.refining) return;
          const { min, max } = u.scales.x;
          for (const other of state.plots) if (other !== u) {
            const s = other.scales.x;
            if (s.min !== min || s.max !== max) other.setScale("x", { min, max });
          }
          clearTimeout(refineTimer);
          refineTimer = setTimeout(() => loadProfile(state.selected, [min, max]), 60);
        }],
      },
    };
    const u = new uPlot(opts, [p.x, ...ch.series], $("profile"));
    state.plots.push(u);
  });
}

function layoutPlots() { for (const u of state.plots) u.setSize({ width: plotWidth(), height: u.height }); }

// --- the file ---------------------------------------------------------------

function esc(s) { return String(s).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`); }

function renderInfo() {
  const f = state.info;
  $("title").textContent = f.file;
  document.title = `${f.file} — gbn view`;
  const head = [["date", f.date], ["time", f.time], ["database", f.database], ["lines", f.lineCount], ["flights", f.flightCount],
    ["fids", f.rows.toLocaleString()]];
  if (f.axes) head.push(["map", `${f.axes.x} across, ${f.axes.y} up (${f.axes.how})`], ["CRS", f.axes.crs || "not given"]);
  $("header").innerHTML = head.map(([k, v]) => `<dt>${esc(k)}</dt><dd>${esc(v)}</dd>`).join("");
  const rows = f.channels.map((c) => `<tr title="${esc(Object.entries(c.attributes).map(([k, v]) => `${k}=${v}`).join("\n"))}"><td>${esc(c.name)}</td><td>${esc(c.type)}${c.hits * c.width > 1 ? ` ×${c.hits * c.width}` : ""}</td><td>${esc(c.class)}</td><td>${esc(c.units)}</td><td>${esc(c.label)}</td></tr>`);
  $("channels").innerHTML = `<tr><th>name</th><th>type</th><th>class</th><th>units</th><th>label</th></tr>${rows.join("")}`;
  const numeric = f.channels.filter((c) => c.hits * c.width === 1 && (!f.axes || (c.name !== f.axes.x && c.name !== f.axes.y)));
  $("colour").innerHTML = `<option value="">(none)</option>` + numeric.map((c) => `<option>${esc(c.name)}</option>`).join("");
  const keyLike = /^(TIME|UTC|GPSTIME|FID|FIDUCIAL|DATE|LINE|FLIGHT)$/i;
  state.colour = (numeric.find((c) => !keyLike.test(c.name)) || numeric[0] || { name: "" }).name;
  $("colour").value = state.colour;
  const plottable = f.channels.filter((c) => !f.axes || (c.name !== f.axes.x && c.name !== f.axes.y));
  $("profiles").innerHTML = plottable.map((c) => `<option>${esc(c.name)}</option>`).join("");
  state.profiles = plottable.slice(0, 4).map((c) => c.name);
  for (const o of $("profiles").options) o.selected = state.profiles.includes(o.value);
  $("profiles").size = Math.min(8, Math.max(1, plottable.length));
  $("profiles").size = 1;
}

async function start() {
  setUpMapEvents();
  setUpLineEvents();
  try {
    state.info = await api("/api/info");
    renderInfo();
    // the tracks are read while the line list is drawn
    const tracks = state.info.axes ? api(`/api/map?width=${mapWidth()}&channel=${encodeURIComponent(state.colour)}`) : null;
    state.lines = await api("/api/lines");
    for (const l of state.lines) state.byIndex.set(l.i, l);
    renderLines();
    $("colour").addEventListener("change", () => { state.colour = $("colour").value; loadMap().catch(showError); });
    $("profiles").addEventListener("change", () => {
      state.profiles = [...$("profiles").selectedOptions].map((o) => o.value);
      if (state.selected >= 0) loadProfile(state.selected, null);
    });
    await loadMap(tracks);
  } catch (err) {
    showError(err);
  }
  document.body.dataset.ready = "1";
}

start();
