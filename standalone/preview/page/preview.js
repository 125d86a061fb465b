// The mozaro preview page: builds the panel from the effect's declared parameters, sends every
// change to the effect, and shows the frames it renders, newest first.
"use strict";

const state = {
  panel: null,       // what /api/panel said
  accepted: {},      // values the effect took: parameter index -> text
  candidate: {},     // values as the user has set them, not yet confirmed
  frame: 0,
  resolution: "auto", // a downsampling factor, or "auto": as few pixels as the picture is shown with
  device: "cpu",
  pickIndex: 0,      // the point control a click on the picture sets (0: none)
  frameInfo: null,   // geometry of the picture shown
  frameCount: 0,     // pictures shown so far
};

const $ = (id) => document.getElementById(id);
const widgets = new Map();  // index -> {row, show(text), setError(bool)}
const refused = new Set();  // controls showing a value the effect refused

// ---------------------------------------------------------------- requests

async function post(path, body) {
  const response = await fetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  return response;
}

async function errorText(response) {
  try {
    const j = await response.json();
    if (j && j.error) return j.error;
  } catch (e) { /* not JSON */ }
  return "the preview server answered " + response.status;
}

function showMessage(text) {
  const m = $("message");
  m.textContent = text;
  m.hidden = !text;
}

// One request of a kind in flight; changes made meanwhile are sent as one when it returns.
function coalesced(run) {
  let busy = false, again = false;
  const kick = async () => {
    if (busy) { again = true; return; }
    busy = true;
    try {
      do { again = false; await run(); } while (again);
    } finally { busy = false; }
  };
  return kick;
}

// The largest whole downsampling factor that still gives at least as many pixels as the picture
// is shown with, so that a picture shown smaller is rendered smaller but never blurred.
function autoDownsample() {
  const info = state.frameInfo;
  const fullWidth = info ? info.width * info.downsample : state.panel.input.width;
  const fullHeight = info ? info.height * info.downsample : state.panel.input.height;
  const stage = $("stage");
  const style = getComputedStyle(stage);
  const ratio = window.devicePixelRatio || 1;
  const w = (stage.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight)) * ratio;
  const h = (stage.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom)) * ratio;
  const shown = Math.min(w / fullWidth, h / fullHeight);
  if (!(shown > 0) || shown >= 1) return 1;
  return Math.max(1, Math.min(16, Math.floor(1 / shown + 1e-6)));
}

function downsample() {
  return state.resolution === "auto" ? autoDownsample() : state.resolution;
}

function frameRequest() {
  return { values: { ...state.accepted }, frame: state.frame, downsample: downsample(), device: state.device };
}

const sendControls = coalesced(async () => {
  const sent = { ...state.candidate };
  let response;
  try {
    response = await post("/api/controls", { values: sent });
  } catch (e) {
    showMessage("The preview server cannot be reached: " + e.message);
    return;
  }
  if (response.ok) {
    const answer = await response.json();
    state.accepted = sent;
    applyDisabled(answer.disabled);
    // A value refused earlier shows what the effect has again.
    for (const index of refused) {
      const w = widgets.get(index);
      w.setError(false);
      if (sent[index] === state.accepted[index]) w.show(state.accepted[index]);
    }
    refused.clear();
    showMessage("");
    requestFrame();
    return;
  }
  showMessage(await errorText(response));
  // Back to the values the effect took, for the controls this request changed.
  for (const [index, text] of Object.entries(sent)) {
    if (text === state.accepted[index]) continue;
    const w = widgets.get(Number(index));
    if (w) { w.setError(true); refused.add(Number(index)); }
    if (state.candidate[index] === text) state.candidate[index] = state.accepted[index];
  }
});

// Frames come as bare RGBA samples, put straight into the canvas: on the loopback address
// moving the bytes is quicker than compressing them on one side and decoding on the other.
const requestFrame = coalesced(async () => {
  const started = performance.now();
  const request = { ...frameRequest(), format: "rgba" };
  let response, pixels;
  try {
    response = await post("/api/frame", request);
    if (response.ok) pixels = await response.arrayBuffer();
  } catch (e) {
    showMessage("The preview server cannot be reached: " + e.message);
    return;
  }
  if (response.status === 409) return;  // a newer request (another tab's) replaced it
  if (!response.ok) { showMessage(await errorText(response)); return; }
  const info = {
    ms: Number(response.headers.get("X-Render-Ms")),
    originX: Number(response.headers.get("X-Origin-X")),
    originY: Number(response.headers.get("X-Origin-Y")),
    width: Number(response.headers.get("X-Frame-Width")),
    height: Number(response.headers.get("X-Frame-Height")),
    downsample: request.downsample,
    onGpu: response.headers.get("X-Rendered-On") === "gpu",
  };
  if (pixels.byteLength !== info.width * info.height * 4) {
    showMessage("The preview server sent a picture of the wrong size");
    return;
  }
  showFrame(pixels, info);
  info.total = performance.now() - started;  // request to picture on the canvas
  $("frame").dataset.totalMs = info.total.toFixed(1);
});

function showFrame(pixels, info) {
  const canvas = $("frame");
  if (canvas.width !== info.width || canvas.height !== info.height) {
    canvas.width = info.width;
    canvas.height = info.height;
  }
  canvas.getContext("2d").putImageData(new ImageData(new Uint8ClampedArray(pixels), info.width, info.height), 0, 0);
  state.frameInfo = info;
  state.frameCount += 1;
  canvas.dataset.count = String(state.frameCount);
  $("picture").hidden = false;
  $("waiting").hidden = true;
  fitPicture();
  $("render-time").textContent = "Render " + info.ms.toFixed(1) + " ms on " + (info.onGpu ? "GPU" : "CPU") +
    " \u00b7 " + info.width + " \u00d7 " + info.height;
  placeMarker();
}

// ---------------------------------------------------------------- controls

function applyDisabled(list) {
  const off = new Set(list);
  for (const [index, w] of widgets) {
    const disabled = off.has(index);
    w.row.classList.toggle("disabled", disabled);
    w.row.setAttribute("aria-disabled", String(disabled));
    for (const input of w.row.querySelectorAll("input, select, button")) input.disabled = disabled;
  }
}

function change(index, text) {
  state.candidate[index] = text;
  sendControls();
}

function decimals(p) { return Math.max(0, Math.min(6, p.precision | 0)); }
function formatNumber(p, v) { return Number(v).toFixed(decimals(p)); }

function makeRow(p, depth, kind) {
  const row = document.createElement("div");
  row.className = "param " + kind;
  row.dataset.index = p.index;
  row.dataset.name = p.name;
  row.dataset.kind = p.kind;
  row.style.setProperty("--depth", depth);
  const name = document.createElement("div");
  name.className = "name";
  name.textContent = p.name;
  name.title = p.name + (p.option ? "  (--" + p.option + ")" : "");
  row.appendChild(name);
  const value = document.createElement("div");
  value.className = "value";
  row.appendChild(value);
  return { row, value };
}

function buildPopup(p, depth) {
  const { row, value } = makeRow(p, depth, "popup");
  const select = document.createElement("select");
  select.setAttribute("aria-label", p.name);
  p.items.forEach((item, i) => {
    const option = document.createElement("option");
    option.value = String(i + 1);
    if (item.startsWith("(-")) {
      option.disabled = true;
      option.className = "separator";
      option.textContent = "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500";
    } else {
      option.textContent = item;
    }
    select.appendChild(option);
  });
  select.addEventListener("change", () => change(p.index, select.value));
  value.appendChild(select);
  return { row, show: (t) => { select.value = t; }, setError: () => {} };
}

function buildCheckbox(p, depth) {
  const { row, value } = makeRow(p, depth, "checkbox");
  const label = document.createElement("label");
  const box = document.createElement("input");
  box.type = "checkbox";
  box.setAttribute("aria-label", p.name);
  label.appendChild(box);
  label.appendChild(document.createTextNode(p.label));
  box.addEventListener("change", () => change(p.index, box.checked ? "on" : "off"));
  value.appendChild(label);
  return { row, show: (t) => { box.checked = t === "on"; }, setError: () => {} };
}

function hotNumber(label) {
  const input = document.createElement("input");
  input.type = "text";
  input.inputMode = "decimal";
  input.className = "hot";
  input.spellcheck = false;
  input.setAttribute("aria-label", label);
  input.addEventListener("keydown", (e) => { if (e.key === "Enter") input.blur(); });
  return input;
}

function buildSlider(p, depth) {
  const { row, value } = makeRow(p, depth, "slider");
  const number = hotNumber(p.name);
  value.appendChild(number);
  const unit = document.createElement("span");
  unit.className = "unit";
  unit.textContent = p.percent ? "%" : "";
  value.appendChild(unit);
  const range = document.createElement("input");
  range.type = "range";
  range.min = p.slider_min;
  range.max = p.slider_max;
  range.step = String(Math.pow(10, -decimals(p)));
  range.setAttribute("aria-label", p.name + " slider");
  range.title = "slider " + formatNumber(p, p.slider_min) + " to " + formatNumber(p, p.slider_max) +
    "; type " + formatNumber(p, p.valid_min) + " to " + formatNumber(p, p.valid_max);
  value.appendChild(range);
  range.addEventListener("input", () => {
    const text = formatNumber(p, range.value);
    number.value = text;
    change(p.index, text);
  });
  number.addEventListener("change", () => change(p.index, number.value.trim()));
  const show = (t) => {
    const v = Number(t);
    number.value = Number.isFinite(v) && /^\s*-?[\d.]+(e[-+]?\d+)?\s*$/i.test(t) ? formatNumber(p, v) : t;
    if (Number.isFinite(v)) range.value = String(Math.min(Math.max(v, p.slider_min), p.slider_max));
  };
  return { row, show, setError: (bad) => number.classList.toggle("invalid", bad) };
}

function buildPoint(p, depth) {
  const { row, value } = makeRow(p, depth, "point");
  const pick = document.createElement("button");
  pick.type = "button";
  pick.className = "pick";
  pick.appendChild(crosshairIcon());
  pick.title = "Click or drag on the picture to set " + p.name;
  pick.setAttribute("aria-label", "Set " + p.name + " on the picture");
  const x = hotNumber(p.name + " X");
  const y = hotNumber(p.name + " Y");
  value.append(pick, x, y);
  const send = () => change(p.index, x.value.trim() + "," + y.value.trim());
  x.addEventListener("change", send);
  y.addEventListener("change", send);
  pick.addEventListener("click", () => setPick(state.pickIndex === p.index ? 0 : p.index));
  const show = (t) => {
    const [a, b] = t.split(",");
    const fmt = (s) => (Number.isFinite(Number(s)) ? String(Math.round(Number(s) * 10) / 10) : s);
    x.value = fmt(a);
    y.value = fmt(b);
    placeMarker();
  };
  const setError = (bad) => { x.classList.toggle("invalid", bad); y.classList.toggle("invalid", bad); };
  return { row, show, setError, pick };
}

// The point control's button: a drawn crosshair, since fonts differ in what symbols they have.
function crosshairIcon() {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 16 16");
  svg.setAttribute("width", "14");
  svg.setAttribute("height", "14");
  const add = (tag, attrs) => {
    const e = document.createElementNS(ns, tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    e.setAttribute("stroke", "currentColor");
    e.setAttribute("fill", "none");
    svg.appendChild(e);
  };
  add("circle", { cx: 8, cy: 8, r: 4.5 });
  add("path", { d: "M8 1v4M8 11v4M1 8h4M11 8h4" });
  return svg;
}

function setPick(index) {
  state.pickIndex = index;
  for (const [i, w] of widgets) if (w.pick) w.pick.classList.toggle("active", i === index);
  $("picture").classList.toggle("picking", index !== 0);
  placeMarker();
}

function buildGroup(p, depth, container) {
  const head = document.createElement("div");
  head.className = "param group-head";
  head.dataset.index = p.index;
  head.dataset.name = p.name;
  head.dataset.kind = "group";
  head.style.setProperty("--depth", depth);
  head.setAttribute("role", "button");
  head.tabIndex = 0;
  const name = document.createElement("div");
  name.className = "name";
  name.textContent = p.name;
  head.appendChild(name);
  const body = document.createElement("div");
  body.className = "group-body";
  body.dataset.group = p.name;
  const setOpen = (open) => {
    head.classList.toggle("open", open);
    head.setAttribute("aria-expanded", String(open));
    body.hidden = !open;
  };
  setOpen(!p.collapsed);
  const toggle = () => setOpen(body.hidden);
  head.addEventListener("click", toggle);
  head.addEventListener("keydown", (e) => { if (e.key === "Enter" || e.key === " ") { e.preventDefault(); toggle(); } });
  container.append(head, body);
  return body;
}

function buildPanel(panel) {
  const root = $("controls");
  root.textContent = "";
  const stack = [root];
  for (const p of panel.params) {
    const here = stack[stack.length - 1];
    const depth = stack.length - 1;
    let w = null;
    switch (p.kind) {
      case "group": stack.push(buildGroup(p, depth, here)); continue;
      case "end": if (stack.length > 1) stack.pop(); continue;
      case "popup": w = buildPopup(p, depth); break;
      case "checkbox": w = buildCheckbox(p, depth); break;
      case "slider": w = buildSlider(p, depth); break;
      case "point": w = buildPoint(p, depth); break;
      case "custom": if (p.drawn) here.appendChild(buildBanner(p)); continue;
      default: continue;  // rows without a value of their own
    }
    here.appendChild(w.row);
    w.param = p;
    widgets.set(p.index, w);
    w.show(p.value);
    state.accepted[p.index] = p.value;
  }
  state.candidate = { ...state.accepted };
  applyDisabled(panel.disabled);
  const firstPoint = panel.params.find((p) => p.kind === "point");
  setPick(firstPoint ? firstPoint.index : 0);
}

// ---------------------------------------------------------------- banner

// The row the effect draws itself: its picture comes from the effect, and the pointer and clicks
// go back to it, so the cursor, the links and "About" behave as the effect says.
function buildBanner(p) {
  const row = document.createElement("div");
  row.className = "banner-row";
  row.dataset.index = p.index;
  row.dataset.name = p.name;
  row.dataset.kind = "custom";
  const img = document.createElement("img");
  img.id = "banner";
  img.alt = p.name;
  img.width = p.width;
  img.height = p.height;
  img.draggable = false;
  row.appendChild(img);
  const scale = window.devicePixelRatio >= 1.5 ? 2 : 1;
  post("/api/banner", { scale }).then(async (response) => {
    if (!response.ok) { showMessage(await errorText(response)); return; }
    img.src = URL.createObjectURL(await response.blob());
    img.dataset.ready = "true";
  });
  const local = (e) => {
    const box = img.getBoundingClientRect();
    const x = Math.floor(((e.clientX - box.left) / box.width) * p.width);
    const y = Math.floor(((e.clientY - box.top) / box.height) * p.height);
    return { x: Math.min(Math.max(x, 0), p.width - 1), y: Math.min(Math.max(y, 0), p.height - 1) };
  };
  let pointAt = null;
  const sendPoint = coalesced(async () => {
    const response = await post("/api/banner/event", { type: "point", ...pointAt });
    if (response.ok) img.style.cursor = (await response.json()).cursor;
  });
  img.addEventListener("mousemove", (e) => { pointAt = local(e); sendPoint(); });
  img.addEventListener("click", async (e) => {
    const response = await post("/api/banner/event", { type: "click", ...local(e), clicks: Math.min(Math.max(e.detail, 1), 3) });
    if (!response.ok) { showMessage(await errorText(response)); return; }
    const answer = await response.json();
    if (answer.message) {
      $("about-text").textContent = answer.message;
      $("about-dialog").showModal();
    }
  });
  return row;
}

function resetAll() {
  for (const [index, w] of widgets) {
    state.candidate[index] = w.param.default;
    w.show(w.param.default);
  }
  sendControls();
}

// ---------------------------------------------------------------- picture and point

// Layer pixels of a point on the picture, from the geometry of the frame shown.
function layerPoint(event) {
  const info = state.frameInfo;
  const img = $("frame");
  const box = img.getBoundingClientRect();
  const px = ((event.clientX - box.left) / box.width) * info.width;
  const py = ((event.clientY - box.top) / box.height) * info.height;
  return [(px + info.originX) * info.downsample, (py + info.originY) * info.downsample];
}

// The picture as large as the viewer allows, in its own proportions.
function fitPicture() {
  const info = state.frameInfo;
  if (!info) return;
  const stage = $("stage");
  const style = getComputedStyle(stage);
  const w = stage.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  const h = stage.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
  const scale = Math.max(0.01, Math.min(w / info.width, h / info.height));
  const img = $("frame");
  img.style.width = Math.floor(info.width * scale) + "px";
  img.style.height = Math.floor(info.height * scale) + "px";
  placeMarker();
}

function placeMarker() {
  const marker = $("point-marker");
  const info = state.frameInfo;
  const w = widgets.get(state.pickIndex);
  if (!info || !w) { marker.hidden = true; return; }
  const [x, y] = (state.candidate[state.pickIndex] || "").split(",").map(Number);
  if (!Number.isFinite(x) || !Number.isFinite(y)) { marker.hidden = true; return; }
  const img = $("frame");
  const sx = img.clientWidth / info.width, sy = img.clientHeight / info.height;
  marker.style.left = (x / info.downsample - info.originX) * sx + "px";
  marker.style.top = (y / info.downsample - info.originY) * sy + "px";
  marker.hidden = false;
}

function setPointFromPicture(event) {
  const w = widgets.get(state.pickIndex);
  if (!w || !state.frameInfo || w.row.classList.contains("disabled")) return;
  const [x, y] = layerPoint(event).map((v) => Math.round(v * 10) / 10);
  const text = x + "," + y;
  w.show(text);
  change(state.pickIndex, text);
}

function wirePicture() {
  const picture = $("picture");
  let dragging = false;
  picture.addEventListener("pointerdown", (e) => {
    if (!state.pickIndex) return;
    dragging = true;
    picture.setPointerCapture(e.pointerId);
    setPointFromPicture(e);
  });
  picture.addEventListener("pointermove", (e) => { if (dragging) setPointFromPicture(e); });
  picture.addEventListener("pointerup", () => { dragging = false; });
  window.addEventListener("resize", () => {
    fitPicture();
    // A view grown or shrunk past a whole factor wants the picture at its new size.
    if (state.frameInfo && state.resolution === "auto" && autoDownsample() !== state.frameInfo.downsample) requestFrame();
  });
}

// ---------------------------------------------------------------- time and transport

function showTime() {
  const fps = state.panel.input.fps;
  $("timecode").textContent = (state.frame / fps).toFixed(2) + " s \u00b7 " + state.frame;
}

function setFrame(frame) {
  state.frame = frame;
  $("time").value = String(frame);
  showTime();
  requestFrame();
}

let playing = null;
function togglePlay() {
  const button = $("play");
  if (playing) {
    cancelAnimationFrame(playing.id);
    playing = null;
    button.classList.remove("playing");
    button.innerHTML = "&#9654;";
    button.setAttribute("aria-label", "Play");
    return;
  }
  const fps = state.panel.input.fps, frames = state.panel.input.frames;
  const start = performance.now(), first = state.frame;
  playing = { id: 0 };
  button.classList.add("playing");
  button.innerHTML = "&#10073;&#10073;";
  button.setAttribute("aria-label", "Pause");
  const step = (now) => {
    if (!playing) return;
    const frame = (first + Math.floor(((now - start) / 1000) * fps)) % frames;
    if (frame !== state.frame) setFrame(frame);  // a frame still rendering makes later ones wait as one
    playing.id = requestAnimationFrame(step);
  };
  playing.id = requestAnimationFrame(step);
}

function wireTransport(panel) {
  const time = $("time");
  time.max = String(Math.max(0, panel.input.frames - 1));
  time.addEventListener("input", () => setFrame(Number(time.value)));
  $("play").addEventListener("click", togglePlay);
  document.addEventListener("keydown", (e) => {
    if (e.target instanceof HTMLInputElement || e.target instanceof HTMLSelectElement) return;
    if (e.key === " ") {
      e.preventDefault();
      togglePlay();
    } else if ((e.key === "ArrowLeft" || e.key === "ArrowRight") && !playing) {
      // One frame back or on, as the host's Page Up and Page Down do.
      e.preventDefault();
      const next = state.frame + (e.key === "ArrowLeft" ? -1 : 1);
      if (next >= 0 && next < panel.input.frames) setFrame(next);
    }
  });
  $("resolution").addEventListener("change", (e) => {
    state.resolution = e.target.value === "auto" ? "auto" : Number(e.target.value);
    requestFrame();
  });
  const device = $("device");
  for (const d of panel.devices) {
    const option = document.createElement("option");
    option.value = d.id;
    option.textContent = d.id === "cpu" ? "CPU" : "GPU \u00b7 " + (d.id === "opencl" ? "OpenCL" : d.id === "cuda" ? "CUDA" : d.id);
    option.title = d.name;
    device.appendChild(option);
  }
  device.value = panel.device;
  state.device = panel.device;
  $("device-field").hidden = panel.devices.length < 2;
  device.addEventListener("change", () => { state.device = device.value; requestFrame(); });
  $("reset").addEventListener("click", resetAll);
  showTime();
}

// ---------------------------------------------------------------- command line

function wireCommand() {
  const dialog = $("command-dialog");
  $("command-button").addEventListener("click", async () => {
    const response = await post("/api/command", frameRequest());
    if (!response.ok) { showMessage(await errorText(response)); return; }
    $("command-text").textContent = (await response.json()).command;
    dialog.showModal();
  });
  $("command-copy").addEventListener("click", () => navigator.clipboard.writeText($("command-text").textContent));
  $("command-save").addEventListener("click", () => {
    const text = "#!/bin/sh\n# Renders the frame shown in mozaro preview.\n" + $("command-text").textContent + "\n";
    const a = document.createElement("a");
    a.href = URL.createObjectURL(new Blob([text], { type: "text/x-shellscript" }));
    a.download = "mozaro-render.sh";
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 1000);
  });
  $("command-close").addEventListener("click", () => dialog.close());
  $("about-close").addEventListener("click", () => $("about-dialog").close());
}

// ---------------------------------------------------------------- start

async function start() {
  let response;
  try {
    response = await fetch("/api/panel");
  } catch (e) {
    $("waiting").textContent = "The preview server cannot be reached.";
    return;
  }
  if (!response.ok) { $("waiting").textContent = await errorText(response); return; }
  const panel = await response.json();
  state.panel = panel;
  document.title = panel.effect.name + " preview";
  // The host's interface colours, which the effect draws its banner for.
  document.documentElement.style.setProperty("--panel", panel.theme.panel);
  document.documentElement.style.setProperty("--text", panel.theme.text);
  $("effect-name").textContent = panel.effect.name;
  $("input-name").textContent = panel.input.name + " \u00b7 " + panel.input.width + " \u00d7 " + panel.input.height;
  buildPanel(panel);
  wireTransport(panel);
  wirePicture();
  wireCommand();
  document.body.dataset.ready = "true";
  requestFrame();
}

start();
