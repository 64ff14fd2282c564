// The live page: asks qvweb (never the engine) for /api/status and
// /api/history every poll period and draws them. Every name, path and host
// from the engine is put into the page as text (textContent), never as
// markup. Buttons that steer the engine exist only when qvweb allows
// actions and this browser signed in with the engine's password.
"use strict";

const page = {
  pollSeconds: 5,
  actions: false,
  csrf: null,  // set while signed in
  cards: new Map(),  // "link\u0000receiver" -> {root, fields, chart}
};

function el(tag, props, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (k === "class") e.className = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else if (k.includes("-")) e.setAttribute(k, v);
    else e[k] = v;
  }
  for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return e;
}

function bytes(n) {
  const units = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];
  let u = 0;
  while (Math.abs(n) >= 1024 && u < units.length - 1) { n /= 1024; u++; }
  return (u === 0 ? n.toFixed(0) : n.toFixed(1)) + " " + units[u];
}
const rate = (n) => bytes(n) + "/s";
const count = (n) => Number(n).toLocaleString();
function duration(s) {
  if (s === null || s === undefined) return "–";
  s = Math.round(s);
  const h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, sec = s % 60;
  return h + ":" + String(m).padStart(2, "0") + ":" + String(sec).padStart(2, "0");
}
const when = (t) => (t ? new Date(t * 1000).toLocaleString() : "never");
const pair = (o) => o.link + " → " + o.receiver;
const keyOf = (o) => o.link + "\u0000" + o.receiver;

async function getJSON(path) {
  const r = await fetch(path, {cache: "no-store", credentials: "same-origin"});
  if (!r.ok) throw new Error(path + ": " + r.status);
  return r.json();
}

function notice(text) {
  const n = document.getElementById("notice");
  n.textContent = text || "";
  n.hidden = !text;
}

async function act(path, body) {
  try {
    const r = await fetch(path, {
      method: "POST",
      credentials: "same-origin",
      headers: {"Content-Type": "application/json", "X-QV-CSRF": page.csrf || ""},
      body: JSON.stringify(body),
    });
    const answer = await r.json().catch(() => ({}));
    notice((r.ok && answer.ok ? "Done: " : "Refused: ") + (answer.reply || answer.error || r.status));
    if (r.status === 401) { page.csrf = null; drawAccount(); }
  } catch (e) {
    notice("Refused: " + e.message);
  }
  refresh();
}

function drawAccount() {
  const box = document.getElementById("account");
  box.replaceChildren();
  if (!page.actions) return;
  if (page.csrf) {
    box.append(el("span", {}, "Signed in"),
               el("button", {type: "button", onclick: signOut}, "Sign out"));
    return;
  }
  const pw = el("input", {type: "password", placeholder: "engine password", autocomplete: "current-password"});
  const form = el("form", {onsubmit: (ev) => { ev.preventDefault(); signIn(pw); }},
                  pw, el("button", {type: "submit"}, "Sign in"));
  box.append(form);
}

async function signIn(input) {
  const r = await fetch("/api/login", {
    method: "POST", credentials: "same-origin",
    headers: {"Content-Type": "application/json"},
    body: JSON.stringify({password: input.value}),
  });
  input.value = "";
  const answer = await r.json().catch(() => ({}));
  if (r.ok && answer.csrf) { page.csrf = answer.csrf; notice(""); }
  else notice("Not signed in: " + (answer.error || r.status));
  drawAccount();
  refresh();
}

async function signOut() {
  await fetch("/api/logout", {method: "POST", credentials: "same-origin",
                              headers: {"Content-Type": "application/json", "X-QV-CSRF": page.csrf || ""},
                              body: "{}"}).catch(() => {});
  page.csrf = null;
  drawAccount();
  refresh();
}

const canSteer = () => page.actions && page.csrf;

// Times of day under the chart; with seconds while the chart spans
// less than ten minutes.
function clockTick(value, index, ticks) {
  const span = ticks.length > 1 ? ticks[ticks.length - 1].value - ticks[0].value : 0;
  const parts = span < 600 ? {hour: "2-digit", minute: "2-digit", second: "2-digit"} : {hour: "2-digit", minute: "2-digit"};
  return new Date(value * 1000).toLocaleTimeString([], parts);
}

function newCard(r) {
  const fields = {};
  const figure = (name, label) => {
    fields[name] = el("dd");
    return [el("dt", {}, label), fields[name]];
  };
  fields.state = el("span", {class: "state"});
  fields.cause = el("p", {class: "cause", hidden: true});
  fields.buttons = el("div", {class: "buttons"});
  const dl = el("dl", {class: "figures"},
                ...figure("pending", "Pending"), ...figure("transit", "In transit"),
                ...figure("givenup", "Given up"), ...figure("sent", "Sent"),
                ...figure("rate", "Rate"), ...figure("eta", "ETA"), ...figure("last", "Last run"),
                ...figure("store", "Store"));
  const root = el("article", {class: "card"}, el("h3", {}, pair(r), " ", fields.state), fields.cause, dl,
                  fields.buttons);
  const card = {root, fields, chart: null};
  if (!window.Chart)
    root.append(el("p", {class: "nochart"}, "The chart library is not installed here (Debian package libjs-chart.js)."));
  return card;
}

// The chart of a card, made once the card is in the page, so that it
// takes the card's width.
function addChart(card) {
  if (!window.Chart) return;
  const canvas = el("canvas", {"aria-label": "Send rate and backlog over the last hour"});
  card.root.append(el("div", {class: "chart"}, canvas));
  card.chart = new window.Chart(canvas, {
    type: "line",
    data: {datasets: [
      {label: "Send rate (bytes/s)", data: [], yAxisID: "y", borderColor: "#0969da", pointRadius: 0, borderWidth: 1.5},
      {label: "Backlog (rows)", data: [], yAxisID: "y1", borderColor: "#bc4c00", pointRadius: 0, borderWidth: 1.5},
    ]},
    options: {
      animation: false, responsive: true, maintainAspectRatio: false, parsing: false,
      interaction: {mode: "nearest", axis: "x", intersect: false},
      scales: {
        x: {type: "linear", ticks: {maxTicksLimit: 5, callback: clockTick}},
        y: {beginAtZero: true, position: "left", ticks: {maxTicksLimit: 5, callback: (v) => rate(v)}},
        y1: {beginAtZero: true, position: "right", ticks: {maxTicksLimit: 5}, grid: {drawOnChartArea: false}},
      },
      plugins: {legend: {labels: {boxWidth: 12}}},
    },
  });
  return card;
}

function drawReceivers(list) {
  const box = document.getElementById("receivers");
  const seen = new Set();
  if (!list.length) {
    box.replaceChildren(el("p", {class: "empty"}, "No link receiver yet."));
    page.cards.clear();
    return;
  }
  box.querySelector(".empty")?.remove();
  for (const r of list) {
    const key = keyOf(r);
    seen.add(key);
    let card = page.cards.get(key);
    if (!card) {
      card = newCard(r);
      page.cards.set(key, card);
      box.append(card.root);
      addChart(card);
    }
    const f = card.fields;
    f.state.textContent = r.state + (r.sending ? ", sending" : "");
    f.state.className = "state " + r.state;
    f.cause.textContent = r.cause ? "Last failure: " + r.cause : (r.state === "down" ? "The last run failed at " + when(r.last_failure) : "");
    f.cause.hidden = !f.cause.textContent;
    f.pending.textContent = count(r.pending) + " rows";
    f.transit.textContent = count(r.in_transit) + " rows";
    // Rows given up now (qvjob -G queues them again); from an engine that
    // does not tell them, those given up since it started.
    f.givenup.textContent = count(r.given_up_rows ?? r.given_up) + " rows";
    f.sent.textContent = count(r.files_sent) + " files, " + bytes(r.bytes_sent);
    f.rate.textContent = rate(r.rate_bytes) + " (" + r.rate_files.toFixed(1) + " files/s)";
    f.eta.textContent = r.pending + r.in_transit === 0 ? "nothing left" : duration(r.eta_seconds);
    f.last.textContent = when(r.last_end);
    f.store.textContent = r.storepath;
    f.buttons.replaceChildren();
    if (canSteer()) {
      const paused = r.state === "paused";
      f.buttons.append(el("button", {type: "button", onclick: () =>
        act(paused ? "/api/receivers/resume" : "/api/receivers/pause", {link: r.link, receiver: r.receiver})},
        paused ? "Resume receiver" : "Pause receiver"));
    }
  }
  for (const [key, card] of page.cards) {
    if (!seen.has(key)) { card.chart?.destroy(); card.root.remove(); page.cards.delete(key); }
  }
}

function drawJobs(list) {
  const body = document.querySelector("#jobs tbody");
  if (!list.length) {
    body.replaceChildren(el("tr", {}, el("td", {colSpan: 7, class: "empty"}, "No job in the last hour.")));
    return;
  }
  body.replaceChildren(...list.map((j) => {
    const left = j.pending + j.in_transit;
    const progress = el("td", {class: "progress"},
                        el("progress", {max: 1, value: j.progress}), " " + Math.floor(j.progress * 100) + "%");
    const row = el("tr", {},
                   el("td", {}, j.job),
                   el("td", {class: "what"}, pair(j), el("div", {class: "path"}, j.path)),
                   progress,
                   el("td", {}, count(j.files_sent) + " / " + count(j.files_sent + left)),
                   el("td", {class: "wide"}, bytes(j.bytes_sent)),
                   el("td", {class: "wide"}, j.ended ? "–" : rate(j.rate_bytes)),
                   el("td", {}, j.ended ? (j.finished ? "done" : "ended")
                                        : j.paused === left ? "paused" : duration(j.eta_seconds)));
    if (canSteer() && !j.ended) {
      const target = {link: j.link, receiver: j.receiver, job: j.job};
      row.append(el("td", {},
                    el("button", {type: "button", onclick: () => act("/api/jobs/pause", target)}, "Pause"),
                    el("button", {type: "button", onclick: () => act("/api/jobs/resume", target)}, "Resume"),
                    el("button", {type: "button", onclick: () => {
                      if (window.confirm("Cancel job " + j.job + " for " + pair(j) + "?")) act("/api/jobs/cancel", target);
                    }}, "Cancel")));
    }
    return row;
  }));
}

function drawFailures(list) {
  const body = document.querySelector("#failures tbody");
  if (!list.length) {
    body.replaceChildren(el("tr", {}, el("td", {colSpan: 5, class: "empty"}, "No failure.")));
    return;
  }
  body.replaceChildren(...list.map((f) =>
    el("tr", {}, el("td", {}, when(f.time)), el("td", {}, pair(f)), el("td", {}, f.job),
       el("td", {}, count(f.failed_files)), el("td", {}, f.cause || "not reported"))));
}

function drawCharts(history) {
  for (const s of history.series) {
    const card = page.cards.get(keyOf(s));
    if (!card || !card.chart) continue;
    card.chart.data.datasets[0].data = s.points.map((p) => ({x: p[0], y: p[1]}));
    card.chart.data.datasets[1].data = s.points.map((p) => ({x: p[0], y: p[2]}));
    card.chart.update("none");
  }
}

function drawEngine(status) {
  const e = status.engine;
  const line = document.getElementById("engine");
  line.className = "engine" + (e.up ? "" : " down");
  line.textContent = e.up
    ? "Engine " + e.host + ":" + e.port + ", report of " + when(e.seen_at)
    : "Engine " + e.host + ":" + e.port + " does not answer" + (e.error ? " (" + e.error + ")" : "") +
      (e.seen_at ? "; last report " + when(e.seen_at) : "");
  document.getElementById("refresh").textContent = "Refreshes every " + e.poll_seconds + " s.";
}

async function refresh() {
  try {
    const [status, history] = await Promise.all([getJSON("/api/status"), getJSON("/api/history")]);
    page.pollSeconds = status.engine.poll_seconds || page.pollSeconds;
    drawEngine(status);
    drawReceivers(status.receivers);
    drawJobs(status.jobs);
    drawFailures(status.failures);
    drawCharts(history);
    document.body.dataset.loaded = "1";
  } catch (e) {
    const line = document.getElementById("engine");
    line.className = "engine down";
    line.textContent = "qvweb does not answer (" + e.message + ")";
  }
}

async function start() {
  try {
    const s = await getJSON("/api/session");
    page.actions = !!s.actions;
    page.csrf = s.signed_in ? s.csrf : null;
  } catch (e) {
    page.actions = false;
  }
  drawAccount();
  await refresh();
  const tick = async () => { await refresh(); setTimeout(tick, page.pollSeconds * 1000); };
  setTimeout(tick, page.pollSeconds * 1000);
}

start();
