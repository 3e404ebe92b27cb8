// tezora-poll's status page: the fleet (#/) and one meter (#/meter/NAME),
// both read from the daemon's JSON API. Every text that comes from the API
// (names, labels, errors) goes into the page as text, never as HTML.
'use strict';

// How often the open view reads the API again, in seconds; ?refresh=S sets it.
const refreshSeconds = Math.max(0.5, Number(new URLSearchParams(location.search).get('refresh')) || 5);
const pageSize = 100;
const chartSeconds = 30;  // the meter view's charts are read again this often

const phases = ['a', 'b', 'c'];
const energy3 = ['energy3_t1', 'energy3_t2', 'energy3_t3'];
const energy2 = ['energy2_t1', 'energy2_t2'];
const ranges = { 3600: '1 h', 86400: '24 h', 604800: '7 d', 2592000: '30 d' };

const $ = (id) => document.getElementById(id);

// The fleet view's state: what the server sorts, filters and pages by.
const fleet = { sort: 'name', filter: '', offset: 0, matched: 0 };
// The meter view's state, and its dygraphs by name (the tests read them).
const meter = { name: null, seconds: 86400, charts: {} };
window.pageCharts = meter.charts;

let timers = [];
let generation = 0;  // answers to a view that was left are dropped

async function getJson(path, params) {
  const url = new URL(path + '?' + new URLSearchParams(params), document.baseURI);
  // A page opened as https://user:password@host/ would hand fetch() a URL that
  // it refuses; the browser sends the login it took for the page anyway.
  url.username = '';
  url.password = '';
  const response = await fetch(url, { headers: { Accept: 'application/json' } });
  const body = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(body.error || response.status + ' ' + response.statusText);
  return body;
}

function showProblem(error) {
  $('problem').textContent = error ? String(error.message || error) : '';
}

// Runs `read` now and again every `seconds` while the view stays open.
function every(seconds, read) {
  const mine = generation;
  const run = async () => {
    try {
      await read(mine);
      if (mine === generation) showProblem(null);
    } catch (error) {
      if (mine === generation) showProblem(error);
    }
    if (mine === generation) timers.push(setTimeout(run, seconds * 1000));
  };
  run();
}

// --- formatting ---

function fixed(value, digits) {
  return value === null || value === undefined ? '' : value.toFixed(digits);
}

function age(seconds) {
  if (seconds === null || seconds === undefined) return '';
  if (seconds < 60) return seconds.toFixed(1) + ' s';
  if (seconds < 3600) return Math.floor(seconds / 60) + ' min';
  if (seconds < 172800) return (seconds / 3600).toFixed(1) + ' h';
  return Math.floor(seconds / 86400) + ' d';
}

function stateText(m) {
  if (!m.polled) return 'not polled yet';
  return m.up ? 'up' : 'down';
}

function labelsText(labels) {
  return Object.entries(labels || {}).map(([k, v]) => k + '=' + v).join(' ');
}

// The three-tariff registers' sum, the meter's energy; none when one is missing.
function energySum(values) {
  const parts = energy3.map((key) => values[key]);
  return parts.some((v) => v === null || v === undefined) ? null : parts.reduce((a, b) => a + b, 0);
}

// --- the fleet view ---

// The cells of a row, in the order of the table's columns: [text, class].
function fleetCells(m) {
  const v = m.values || {};
  const state = stateText(m);
  return [
    ['', 'name'],
    [labelsText(m.labels), 'labels'],
    [state, m.up ? 'up' : 'down'],
    [age(m.age_seconds), ''],
    ...phases.map((p) => [fixed(v['voltage_' + p], 1), '']),
    ...phases.map((p) => [fixed(v['current_' + p], 1), '']),
    ...phases.map((p) => [fixed(v['power_factor_' + p], 2), '']),
    ...energy3.map((key) => [fixed(v[key], 3), '']),
    [fixed(energySum(v), 3), 'sum'],
    ...energy2.map((key) => [fixed(v[key], 3), '']),
    [m.error || '', 'error'],
  ];
}

function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

// Rows are updated where they stand, so that the scroll position, the
// focus and a selection survive a refresh.
function fillRow(row, m) {
  const cells = fleetCells(m);
  while (row.cells.length < cells.length) row.insertCell();
  cells.forEach(([text, kind], i) => {
    const cell = row.cells[i];
    if (cell.className !== kind) cell.className = kind;
    if (i > 0) setText(cell, text);
  });
  const link = row.cells[0].firstChild || row.cells[0].appendChild(document.createElement('a'));
  const href = '#/meter/' + encodeURIComponent(m.name);
  if (link.getAttribute('href') !== href) link.setAttribute('href', href);
  setText(link, m.name);
  row.dataset.meter = m.name;
}

function showFleet(answer) {
  const body = $('meters').tBodies[0];
  answer.meters.forEach((m, i) => fillRow(body.rows[i] || body.insertRow(), m));
  while (body.rows.length > answer.meters.length) body.deleteRow(-1);
  fleet.matched = answer.matched;
  setText($('counts'), answer.total + ' meters: ' + answer.up + ' up, ' + answer.down + ' down');
  const last = Math.min(answer.offset + answer.meters.length, answer.matched);
  setText($('matched'), answer.matched === 0 ? 'no meter matches'
    : (answer.offset + 1) + '\u2013' + last + ' of ' + answer.matched);
  $('previous').disabled = answer.offset === 0;
  $('next').disabled = last >= answer.matched;
  // For the benchmark: when the table first showed rows.
  if (performance.getEntriesByName('fleet-rows').length === 0) performance.mark('fleet-rows');
}

async function readFleet(mine) {
  const answer = await getJson('api/v1/meters', {
    offset: fleet.offset, limit: pageSize, sort: fleet.sort, filter: fleet.filter,
  });
  if (mine === generation) showFleet(answer);
}

function showSortOrder() {
  const key = fleet.sort.replace(/^-/, '');
  for (const th of document.querySelectorAll('#meters th[data-sort]')) {
    th.classList.toggle('ascending', th.dataset.sort === key && fleet.sort[0] !== '-');
    th.classList.toggle('descending', th.dataset.sort === key && fleet.sort[0] === '-');
  }
}

// Any change of what is shown reads the fleet at once.
function rereadFleet() {
  showSortOrder();
  leaveView();
  every(refreshSeconds, readFleet);
}

function setUpFleet() {
  for (const th of document.querySelectorAll('#meters th[data-sort]')) {
    th.addEventListener('click', () => {
      fleet.sort = fleet.sort === th.dataset.sort ? '-' + th.dataset.sort : th.dataset.sort;
      fleet.offset = 0;
      rereadFleet();
    });
  }
  let typing = null;
  $('filter').addEventListener('input', () => {
    clearTimeout(typing);
    typing = setTimeout(() => {
      fleet.filter = $('filter').value.trim();
      fleet.offset = 0;
      rereadFleet();
    }, 250);
  });
  $('previous').addEventListener('click', () => {
    fleet.offset = Math.max(0, fleet.offset - pageSize);
    rereadFleet();
  });
  $('next').addEventListener('click', () => {
    if (fleet.offset + pageSize < fleet.matched) fleet.offset += pageSize;
    rereadFleet();
  });
}

// --- the meter view ---

function showMeterState(m) {
  if (!m) {
    setText($('meter-state'), 'This daemon polls no meter of that name.');
    return;
  }
  const v = m.values || {};
  const parts = [
    m.address + (m.net === null || m.net === undefined ? '' : ' net ' + m.net),
    labelsText(m.labels),
    stateText(m) + (m.age_seconds === null ? '' : ', last reading ' + age(m.age_seconds) + ' ago'),
    'energy ' + fixed(energySum(v), 3) + ' kWh',
    m.error ? 'last error: ' + m.error : '',
  ];
  setText($('meter-state'), parts.filter((p) => p).join(' \u00b7 '));
}

async function readMeterState(mine) {
  // The filter matches parts of names: the exact one is picked from them.
  const answer = await getJson('api/v1/meters', { filter: meter.name, limit: 1000 });
  if (mine === generation) showMeterState(answer.meters.find((m) => m.name === meter.name));
}

// [min, avg, max] of `key` at point `i`, for dygraphs' custom bars.
function bar(readings, key, i) {
  const avg = readings.avg[key][i];
  return avg === null ? null : [readings.min[key][i], avg, readings.max[key][i]];
}

function phaseRows(readings, prefix) {
  return readings.time.map((t, i) =>
    [new Date(t), ...phases.map((p) => bar(readings, prefix + p, i))]);
}

// A tick of a value axis as a plain number ("0.005", not dygraphs' "5.00e-3",
// which does not fit the axis), without the noise of binary fractions.
function tickText(value) {
  return String(Number(value.toPrecision(6)));
}

// A chart made at the first reading, its data replaced at the next ones.
function chart(id, rows, options) {
  const data = rows.length > 0 ? rows : [[new Date(), ...options.labels.slice(1).map(() => null)]];
  const existing = meter.charts[id];
  if (existing) {
    existing.updateOptions({ file: data, ...options });
    return;
  }
  meter.charts[id] = new Dygraph($('chart-' + id), data, {
    legend: 'always', labelsDiv: $('legend-' + id), labelsSeparateLines: false,
    connectSeparatedPoints: false, axes: { y: { axisLabelFormatter: tickText } }, ...options,
  });
}

// Draws each day's three-tariff registers as one stacked bar and the
// two-tariff ones as another bar beside it, so that the two counts of the
// same energy are never added together.
function energyBars(e) {
  if (e.seriesIndex !== 0) return;
  const g = e.dygraph;
  const ctx = e.drawingContext;
  const sets = e.allSeriesPoints;
  const colors = g.getColors();
  const day = g.toDomXCoord(86400000) - g.toDomXCoord(0);
  const width = Math.max(2, day * 0.35);
  const noon = day / 2;  // each day's bars stand around its middle
  const stack = (series, shift) => {
    const tops = new Map();
    for (const s of series) {
      for (const p of sets[s]) {
        if (p.yval === null || isNaN(p.yval)) continue;
        const base = tops.get(p.xval) || 0;
        const top = base + p.yval;
        tops.set(p.xval, top);
        ctx.fillStyle = colors[s];
        const y0 = g.toDomYCoord(base);
        const y1 = g.toDomYCoord(top);
        ctx.fillRect(p.canvasx + shift, y1, width, Math.max(0, y0 - y1));
      }
    }
  };
  stack([0, 1, 2], noon - width - 1);
  stack([3, 4], noon + 1);
}

function energyChart(rows) {
  const data = rows.map((r) => [new Date(r.start), ...energy3.map((k) => r[k]), ...energy2.map((k) => r[k])]);
  const highest = Math.max(0.001, ...rows.map((r) => Math.max(
    energy3.reduce((sum, k) => sum + (r[k] || 0), 0), energy2.reduce((sum, k) => sum + (r[k] || 0), 0))));
  const days = data.map((row) => row[0].getTime());
  const options = {
    labels: ['Day', '3: T1', '3: T2', '3: T3', '2: T1', '2: T2'],
    colors: ['#1f5fa8', '#4f8fd8', '#9cc3ef', '#c0661b', '#f0a860'],
    plotter: energyBars,
    valueRange: [0, highest * 1.1],
    includeZero: true,
  };
  if (days.length > 0) options.dateWindow = [Math.min(...days) - 43200000, Math.max(...days) + 129600000];
  chart('energy', data, options);
}

function showFailures(failures) {
  const body = $('failures').tBodies[0];
  body.replaceChildren(...failures.map((f) => {
    const row = document.createElement('tr');
    row.insertCell().textContent = new Date(f.time).toLocaleString();
    row.insertCell().textContent = f.error;
    return row;
  }));
  if (failures.length === 0) body.insertRow().insertCell().textContent = 'none in this range';
}

async function readCharts(mine) {
  const seconds = meter.seconds;
  // An answer for a range no more chosen (a click came before it) is dropped.
  const current = () => mine === generation && seconds === meter.seconds;
  const until = Date.now() / 1000;
  const since = until - seconds;
  const params = { meter: meter.name, since: since.toFixed(0), until: until.toFixed(0), points: 600 };
  // The energy per day over a week at least, so that a short range still shows days to compare.
  const energySince = until - Math.max(seconds, 604800);
  const energyAnswer = getJson('api/v1/energy', {
    meter: meter.name, by: 'day', since: energySince.toFixed(0), until: until.toFixed(0),
  });
  energyAnswer.catch(() => {});  // awaited below, after the readings are drawn
  const readings = await getJson('api/v1/readings', params);
  if (!current()) return;
  const span = [since * 1000, until * 1000];
  // The units are in the charts' captions.
  const phaseChart = (id, prefix) => chart(id, phaseRows(readings, prefix), {
    labels: ['Time', 'a', 'b', 'c'], customBars: true, dateWindow: span,
  });
  phaseChart('voltage', 'voltage_');
  phaseChart('current', 'current_');
  phaseChart('power-factor', 'power_factor_');
  chart('power', readings.time.map((t, i) => [new Date(t), readings.power_w[i]]), {
    labels: ['Time', 'Power'], dateWindow: span,
  });
  showFailures(readings.failures);
  const energy = await energyAnswer;
  if (current()) energyChart(energy.rows);
}

function showRange() {
  for (const button of document.querySelectorAll('#ranges button')) {
    button.classList.toggle('chosen', Number(button.dataset.seconds) === meter.seconds);
  }
}

function openMeter(name) {
  meter.name = name;
  setText($('meter-name'), name);
  showRange();
  every(refreshSeconds, readMeterState);
  every(chartSeconds, readCharts);
}

function setUpMeter() {
  for (const button of document.querySelectorAll('#ranges button')) {
    button.addEventListener('click', () => {
      meter.seconds = Number(button.dataset.seconds);
      showRange();
      readCharts(generation).catch(showProblem);
    });
  }
}

// --- the views ---

// #/meter/NAME with NAME percent-encoded (it may hold '/'); anything else is the fleet.
// Stops the reads of the view shown, and drops their answers still to come.
function leaveView() {
  generation++;
  timers.forEach(clearTimeout);
  timers = [];
}

// The meter named by the hash #/meter/NAME; null for none or a bad one.
function meterOfHash() {
  const match = /^#\/meter\/(.+)$/.exec(location.hash);
  try {
    return match ? decodeURIComponent(match[1]) : null;
  } catch {
    return null;
  }
}

function route() {
  leaveView();
  showProblem(null);
  const name = meterOfHash();
  const match = name !== null;
  $('fleet').hidden = Boolean(match);
  $('meter').hidden = !match;
  for (const g of Object.values(meter.charts)) g.destroy();
  for (const id of Object.keys(meter.charts)) delete meter.charts[id];
  if (match) {
    document.title = name + ' \u00b7 tezora-poll';
    openMeter(name);
  } else {
    document.title = 'tezora-poll';
    rereadFleet();
  }
}

setUpFleet();
setUpMeter();
window.addEventListener('hashchange', route);
route();
