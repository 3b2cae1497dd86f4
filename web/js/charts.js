// Charts: our own canvas drawing, scaled for the device pixel ratio.

import { WINDOW_MS, BUCKET_MS } from './page.js';
import { fmtRate } from './format.js';

let palette = null;
// The colours come from the style sheet; a theme change makes them be read again.
export function resetPalette() {
  palette = null;
}
function chartPalette() {
  if (!palette) {
    const cs = getComputedStyle(document.documentElement);
    const v = (name) => cs.getPropertyValue(name).trim();
    palette = { line: v('--chart-line'), fill: v('--chart-fill'), grid: v('--line'), surface: v('--surface') };
  }
  return palette;
}

// Widths come from a ResizeObserver rather than from reading layout during a poll, which would
// force a synchronous layout per chart. A chart whose width is not known yet is drawn as soon as
// the observer reports it; until then (or while hidden) it keeps its data.
const charts = new Map();
const chartObserver = new ResizeObserver((entries) => {
  const now = Date.now();
  for (const entry of entries) {
    const chart = charts.get(entry.target);
    if (!chart) continue;
    const hadWidth = chart.width > 0;
    chart.width = entry.contentRect.width;
    if (!hadWidth && chart.width > 0) paintChart(entry.target, chart, now);
  }
});

export function setChart(canvas, points, cssHeight, now, visible = true) {
  let chart = charts.get(canvas);
  if (!chart) {
    chart = { width: 0, points, cssHeight };
    charts.set(canvas, chart);
    chartObserver.observe(canvas);
  }
  chart.points = points;
  chart.cssHeight = cssHeight;
  if (visible && chart.width > 0) paintChart(canvas, chart, now);
}

export function forgetChart(canvas) {
  charts.delete(canvas);
  chartObserver.unobserve(canvas);
}

function paintChart(canvas, chart, now) {
  const { points, cssHeight } = chart;
  const width = Math.max(360, chart.width || 700);
  const dpr = window.devicePixelRatio || 1;
  const pw = Math.round(width * dpr);
  const ph = Math.round(cssHeight * dpr);
  if (canvas.width !== pw) canvas.width = pw;
  if (canvas.height !== ph) canvas.height = ph;
  const ctx = canvas.getContext('2d');
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, width, cssHeight);
  const colours = chartPalette();
  const top = 8;
  const bottom = cssHeight - 6;
  const left = 2;
  const right = width - 8;
  ctx.lineWidth = 1;
  ctx.strokeStyle = colours.grid;
  ctx.beginPath();
  for (let i = 0; i < 3; i++) {
    const y = Math.round(top + ((bottom - top) * i) / 2) + 0.5;
    ctx.moveTo(left, y);
    ctx.lineTo(right, y);
  }
  ctx.stroke();
  const start = now - WINDOW_MS;
  let first = 0;
  while (first < points.length && points[first].time < start) first++;
  let last = points.length - 1;
  while (last >= first && points[last].time > now + BUCKET_MS) last--;
  if (last < first) return;
  let max = 1;
  for (let i = first; i <= last; i++) if (points[i].value > max) max = points[i].value;
  const x = (t) => left + ((Math.min(t, now) - start) / WINDOW_MS) * (right - left);
  const y = (v) => bottom - (v / max) * (bottom - top);
  const line = new Path2D();
  for (let i = first; i <= last; i++) {
    if (i === first) line.moveTo(x(points[i].time), y(points[i].value));
    else line.lineTo(x(points[i].time), y(points[i].value));
  }
  const area = new Path2D();
  area.moveTo(x(points[first].time), bottom);
  for (let i = first; i <= last; i++) area.lineTo(x(points[i].time), y(points[i].value));
  area.lineTo(x(points[last].time), bottom);
  area.closePath();
  ctx.fillStyle = colours.fill;
  ctx.fill(area);
  ctx.lineWidth = 2;
  ctx.lineJoin = 'round';
  ctx.lineCap = 'round';
  ctx.strokeStyle = colours.line;
  ctx.stroke(line);
  const end = points[last];
  ctx.beginPath();
  ctx.arc(x(end.time), y(end.value), 3.5, 0, Math.PI * 2);
  ctx.fillStyle = colours.line;
  ctx.fill();
  ctx.lineWidth = 2;
  ctx.strokeStyle = colours.surface;
  ctx.stroke();
}

export function chartLabel(name, points) {
  if (!points.length) return `${name}: awaiting traffic samples`;
  return `${name}: latest ${fmtRate(points[points.length - 1].value)} requests per second`;
}
