// http_page.cpp - the page GET / serves: every printer with its state and
// queue, the latest jobs with their state and result, refreshed every second
// from the JSON API, the jobs that need an operator first with the two
// decisions, a queued job's withdraw, each job's detail, and a button that
// prints a test receipt on a simulated printer. Everything is in the binary: no external script, style or font.
// Texts from the service are put in with textContent only.
#include "http_routes.h"

namespace dfserve::http {

// The markup served at GET /, with empty tables that the script fills. The element ids are the
// contract with kPageScript, which finds them through getElementById, and fill() replaces the
// tbody of a table whole, so each table needs one. The header cells must match the cells the row
// builders append: eight for a printer, eight for a job, five for a receipt line, two for a step.
// Script and style are linked as /app.js and /app.css and not written inline, because the
// Content-Security-Policy sent with the page admits them from the service itself only.
const char *const kPageHtml = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>dfserve</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="/app.css">
</head>
<body>
<header>
  <h1>dfserve</h1>
  <span id="status" role="status">connecting</span>
</header>
<section id="login" hidden>
  <form id="token-form">
    <label>This service wants its token: <input id="token" type="password" autocomplete="off"></label>
    <button type="submit">Use it</button>
  </form>
</section>
<main>
  <h2>Printers</h2>
  <table id="printers">
    <thead><tr><th>Printer</th><th>Device</th><th>State</th><th>Queue</th><th>Receipt open</th><th>Last answer</th><th>Problem</th><th></th></tr></thead>
    <tbody></tbody>
  </table>
  <h2>Latest jobs</h2>
  <form id="filter">
    <label>Printer <input id="f-printer" size="10" autocomplete="off"></label>
    <label>State <select id="f-state"><option value="">any</option><option>unknown</option><option>queued</option>
      <option>running</option><option>done</option><option>failed</option><option>withdrawn</option></select></label>
    <label>Key <input id="f-key" size="16" autocomplete="off"></label>
  </form>
  <table id="jobs">
    <thead><tr><th>State</th><th>Created</th><th>Printer</th><th>Kind</th><th>Key</th><th>Total</th><th>What it means</th><th></th></tr></thead>
    <tbody></tbody>
  </table>
  <section id="detail" hidden>
    <h2>Job <span id="d-id"></span> <button type="button" id="d-close">Close</button></h2>
    <dl id="d-fields"></dl>
    <h3>Lines</h3>
    <table id="d-lines"><thead><tr><th>Name</th><th>Quantity</th><th>VAT</th><th>Price</th><th>Gross</th></tr></thead><tbody></tbody></table>
    <h3>Steps</h3>
    <table id="d-steps"><thead><tr><th>At</th><th>What</th></tr></thead><tbody></tbody></table>
  </section>
</main>
<footer><a href="/v1/openapi.json">API (OpenAPI)</a> &middot; <a href="/metrics">metrics</a></footer>
<script src="/app.js"></script>
</body>
</html>
)HTML";

// Runs on load and refreshes in a chain: refresh() fetches the printers, the filtered jobs and the
// unknown jobs together, redraws, and sets the next timer only when that has ended, well or badly,
// so slow answers do not pile up. Unknown jobs are fetched apart because the latest 100 may not
// hold them; the lists are joined by id and filtered again. Requests go through api(), which adds
// the token from sessionStorage, shows the login form on 401 and turns a problem's detail into an
// Error. Rows are rebuilt each time, so state that must outlast a redraw lives in variables such
// as testing and shown.
const char *const kPageScript = R"JS('use strict';
(function () {
  var token = sessionStorage.getItem('dfserve-token') || '';
  var byId = function (id) { return document.getElementById(id); };

  function headers(extra) {
    var h = extra || {};
    if (token) h['Authorization'] = 'Bearer ' + token;
    return h;
  }

  function api(path, method, extraHeaders, body) {
    var init = { method: method || 'GET', headers: headers(extraHeaders), cache: 'no-store' };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    return fetch(path, init)
      .then(function (r) {
        if (r.status === 401) {
          byId('login').hidden = false;
          throw new Error('the service wants its token');
        }
        var type = r.headers.get('Content-Type') || '';
        var body = type.indexOf('json') >= 0 ? r.json() : Promise.resolve(null);
        return body.then(function (b) {
          if (!r.ok) throw new Error(b && b.detail ? b.detail : 'HTTP ' + r.status);
          return b;
        });
      });
  }

  function cell(tr, text, cls) {
    var td = document.createElement('td');
    td.textContent = text === undefined || text === null ? '' : String(text);
    if (cls) td.className = cls;
    tr.appendChild(td);
    return td;
  }

  function fill(tbodyParent, rows, build) {
    var old = byId(tbodyParent).querySelector('tbody');
    var tbody = document.createElement('tbody');
    rows.forEach(function (row) { tbody.appendChild(build(row)); });
    old.parentNode.replaceChild(tbody, old);
  }

  function when(iso) {
    if (typeof iso !== 'string' || !iso) return '';
    var d = new Date(iso);
    if (isNaN(d.getTime())) return iso;
    var two = function (n) { return (n < 10 ? '0' : '') + n; };
    return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' +
      two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  }

  function resultOf(job) {
    var r = job.result;
    if (!r) return job.why || '';
    var text = (r.text && r.text.en) || ('code ' + r.code);
    if (r.printerError) text += ' (printer error ' + r.printerError + ')';
    if (r.detail) text += ': ' + r.detail;
    return text;
  }

  // printers whose test receipt is on its way: the table is drawn again every
  // second, so the button's own state would not stop a second click
  var testing = {};

  function printTest(id, button) {
    if (testing[id]) return;
    testing[id] = true;
    button.disabled = true;
    var key = 'page-' + Date.now() + '-' + Math.random().toString(36).slice(2);
    api('/v1/printers/' + encodeURIComponent(id) + '/test-receipt', 'POST', { 'Idempotency-Key': key })
      .then(function () { setStatus('test receipt queued on ' + id, false); })
      .catch(function (e) { setStatus(e.message, true); })
      .then(function () { delete testing[id]; button.disabled = false; refresh(); });
  }

  // a held printer (its counts ahead of the journal's at the start): the
  // operator reads why and releases it
  function release(p, button) {
    var why = p.hold && p.hold.reason ? p.hold.reason.en : '';
    if (!window.confirm('Release printer ' + p.id + '? ' + why +
        '\n\nIts waiting jobs will print, including any the till posted again.')) return;
    button.disabled = true;
    api('/v1/printers/' + encodeURIComponent(p.id) + '/release', 'POST')
      .then(function () { setStatus('printer ' + p.id + ' released', false); })
      .catch(function (e) { setStatus(e.message, true); })
      .then(function () { refresh(); });
  }

  function printerRow(p) {
    var tr = document.createElement('tr');
    tr.dataset.printer = p.id;
    cell(tr, p.id);
    cell(tr, p.device);
    if (p.hold) cell(tr, 'held', 'state held');
    else cell(tr, p.state, 'state ' + String(p.state).replace(/ /g, '-'));
    cell(tr, p.queueLength);
    cell(tr, p.receiptOpen ? 'yes' : 'no');
    cell(tr, when(p.lastAnswer));
    var problem = p.problem && p.problem.en ? p.problem.en : '';
    if (p.lastError) problem += (problem ? ' (' + p.lastError + ')' : p.lastError);
    cell(tr, p.hold && p.hold.reason ? p.hold.reason.en : problem, 'problem');
    var actions = cell(tr, '');
    if (p.hold) {
      var r = document.createElement('button');
      r.type = 'button';
      r.className = 'release';
      r.textContent = 'Release';
      r.addEventListener('click', function () { release(p, r); });
      actions.appendChild(r);
    }
    if (String(p.device).indexOf('sim:') === 0) {
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'test-receipt';
      b.textContent = 'Print a test receipt';
      b.disabled = !!testing[p.id];
      b.addEventListener('click', function () { printTest(p.id, b); });
      actions.appendChild(b);
    }
    return tr;
  }

  function button(parent, cls, text, onClick) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = cls;
    b.textContent = text;
    b.addEventListener('click', function (ev) { ev.stopPropagation(); onClick(b); });
    parent.appendChild(b);
    return b;
  }

  function meaning(j) {
    return j.operator && j.operator.en ? j.operator.en : resultOf(j);
  }

  // an operator's word on a job in doubt: asked again, then sent
  function resolve(j, printed, b) {
    var q = printed
      ? 'Mark job ' + j.id + ' on ' + j.printer + ' as PRINTED?\n\nOnly when the receipt is on the paper: it will not be printed again.'
      : 'Mark job ' + j.id + ' on ' + j.printer + ' as NOT PRINTED?\n\nOnly when the receipt is not on the paper: the till may send it again.';
    if (!window.confirm(q)) return;
    b.disabled = true;
    api('/v1/jobs/' + encodeURIComponent(j.id) + '/resolve', 'POST', {}, { printed: printed })
      .then(function () { setStatus('job ' + j.id + (printed ? ' marked printed' : ' marked not printed'), false); })
      .catch(function (e) { setStatus(e.message, true); })
      .then(function () { refresh(); if (shown === j.id) show(j.id); });
  }

  function withdraw(j, b) {
    if (!window.confirm('Withdraw job ' + j.id + ' on ' + j.printer + '? It has not been printed and will not be.')) return;
    b.disabled = true;
    api('/v1/jobs/' + encodeURIComponent(j.id), 'DELETE')
      .then(function () { setStatus('job ' + j.id + ' withdrawn', false); })
      .catch(function (e) { setStatus(e.message, true); })
      .then(function () { refresh(); if (shown === j.id) show(j.id); });
  }

  function actionsFor(parent, j) {
    if (j.state === 'unknown') {
      button(parent, 'resolve-printed', 'Printed', function (b) { resolve(j, true, b); });
      button(parent, 'resolve-not-printed', 'Not printed', function (b) { resolve(j, false, b); });
    }
    if (j.state === 'queued') button(parent, 'withdraw', 'Withdraw', function (b) { withdraw(j, b); });
  }

  function jobRow(j) {
    var tr = document.createElement('tr');
    tr.dataset.job = j.id;
    if (j.state === 'unknown') tr.className = 'needs-operator';
    cell(tr, j.state === 'unknown' ? 'unknown: decide' : j.state, 'state ' + j.state);
    cell(tr, when(j.created));
    cell(tr, j.printer);
    cell(tr, j.kind);
    cell(tr, j.key);
    cell(tr, j.body && j.body.total ? j.body.total : '', 'total');
    cell(tr, meaning(j) + (j.state === 'unknown' && j.why ? ' (' + j.why + ')' : ''), 'meaning');
    actionsFor(cell(tr, ''), j);
    tr.addEventListener('click', function () { show(j.id); });
    return tr;
  }

  var shown = null;
  function field(dl, name, value) {
    var dt = document.createElement('dt');
    dt.textContent = name;
    var dd = document.createElement('dd');
    dd.textContent = value === undefined || value === null ? '' : String(value);
    dl.appendChild(dt);
    dl.appendChild(dd);
    return dd;
  }

  function show(id) {
    shown = id;
    api('/v1/jobs/' + encodeURIComponent(id)).then(function (j) {
      var b = j.body || {};
      byId('detail').hidden = false;
      byId('d-id').textContent = j.id;
      var dl = document.createElement('dl');
      dl.id = 'd-fields';
      field(dl, 'State', j.state).className = 'state ' + j.state;
      field(dl, 'What it means', meaning(j));
      field(dl, 'Why', j.why);
      field(dl, 'Key', j.key);
      field(dl, 'Printer', j.printer);
      field(dl, 'Kind', j.kind);
      field(dl, 'Total', b.total);
      var pays = [];
      if (b.payments) Object.keys(b.payments).forEach(function (k) { pays.push(k + ' ' + b.payments[k]); });
      field(dl, 'Payments', pays.join(', ') + (b.change ? ' (change ' + b.change + ')' : ''));
      field(dl, 'Cashier', b.cashier);
      field(dl, 'Till', b.till);
      field(dl, 'Attempts', j.attempts);
      field(dl, 'Created', when(j.created));
      field(dl, 'Ended', when(j.ended));
      field(dl, 'Result', j.result ? resultOf(j) : '');
      actionsFor(field(dl, 'Decide', ''), j);
      var old = byId('d-fields');
      old.parentNode.replaceChild(dl, old);
      fill('d-lines', b.lines || [], function (l) {
        var tr = document.createElement('tr');
        cell(tr, l.name); cell(tr, l.quantity); cell(tr, l.vat); cell(tr, l.price); cell(tr, l.gross);
        return tr;
      });
      fill('d-steps', j.steps || [], function (s) {
        var tr = document.createElement('tr');
        cell(tr, when(s.at)); cell(tr, s.what);
        return tr;
      });
    }).catch(function (e) { setStatus(e.message, true); });
  }

  function jobsQuery() {
    var q = '/v1/jobs?limit=100';
    var p = byId('f-printer').value.trim(), st = byId('f-state').value;
    if (p) q += '&printer=' + encodeURIComponent(p);
    if (st) q += '&state=' + encodeURIComponent(st);
    return q;
  }

  // the jobs that need an operator first, then the others newest first
  function ordered(jobs) {
    var key = byId('f-key').value.trim();
    var list = jobs.filter(function (j) { return !key || (j.key && j.key.indexOf(key) >= 0); });
    return list.filter(function (j) { return j.state === 'unknown'; })
      .concat(list.filter(function (j) { return j.state !== 'unknown'; }));
  }

  function setStatus(text, bad) {
    var s = byId('status');
    s.textContent = text;
    s.className = bad ? 'bad' : '';
  }

  var timer = null;
  function refresh() {
    if (timer) clearTimeout(timer);
    Promise.all([api('/v1/printers'), api(jobsQuery()), api('/v1/jobs?state=unknown&limit=100')])
      .then(function (got) {
        fill('printers', got[0].printers || [], printerRow);
        var seen = {}, all = [];
        (got[2].jobs || []).concat(got[1].jobs || []).forEach(function (j) {
          if (!seen[j.id]) { seen[j.id] = true; all.push(j); }
        });
        var st = byId('f-state').value, p = byId('f-printer').value.trim();
        all = all.filter(function (j) { return (!st || j.state === st) && (!p || j.printer === p); });
        fill('jobs', ordered(all), jobRow);
        byId('login').hidden = true;
        setStatus('updated ' + new Date().toLocaleTimeString(), false);
      })
      .catch(function (e) { setStatus(e.message, true); })
      .then(function () { timer = setTimeout(refresh, 1000); });
  }

  byId('token-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    token = byId('token').value.trim();
    sessionStorage.setItem('dfserve-token', token);
    refresh();
  });
  ['f-printer', 'f-state', 'f-key'].forEach(function (id) {
    byId(id).addEventListener('input', function () { refresh(); });
  });
  byId('filter').addEventListener('submit', function (ev) { ev.preventDefault(); });
  byId('d-close').addEventListener('click', function () { shown = null; byId('detail').hidden = true; });

  refresh();
})();
)JS";

// The state colours hang on class names the script builds from the service's own words: a cell
// gets "state" and the state's name, with spaces turned into hyphens for a printer, so "paper out"
// is matched by .paper-out. A state newly added to the service shows uncoloured until it has a
// rule here. held is not a printer state from the API but what the script shows when the printer
// has a hold. needs-operator marks the row of an unknown job, and bad is set on the status text by
// setStatus.
const char *const kPageStyle = R"CSS(body { font-family: system-ui, sans-serif; margin: 0 1.5em 2em; color: #222; }
header { display: flex; align-items: baseline; gap: 1em; }
h1 { font-size: 1.4em; }
h2 { font-size: 1.1em; margin-top: 1.5em; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 0.3em 0.6em; border-bottom: 1px solid #ddd; vertical-align: top; }
th { background: #f3f3f3; }
#status { color: #666; }
#status.bad { color: #b00; }
.state.online, .state.done { color: #070; }
.state.offline, .state.failed, .state.fault, .state.paper-out { color: #b00; }
.state.unknown, .state.held { color: #a60; font-weight: bold; }
.state.running, .state.queued { color: #036; }
#login { background: #fff6d5; padding: 0.6em; margin-bottom: 1em; }
footer { margin-top: 2em; font-size: 0.9em; }
tr.needs-operator { background: #fff1d6; }
#jobs tbody tr { cursor: pointer; }
#filter { display: flex; gap: 1em; margin-bottom: 0.5em; }
#detail { border: 1px solid #ccc; padding: 0 1em 1em; margin-top: 1.5em; }
#detail dl { display: grid; grid-template-columns: max-content auto; gap: 0.2em 1em; }
#detail dt { font-weight: bold; }
#detail dd { margin: 0; }
.state.withdrawn { color: #666; }
button { margin-right: 0.3em; }
)CSS";

}  // namespace dfserve::http
