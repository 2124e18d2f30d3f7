// http_page.cpp - the page GET / serves: every printer with its state and
// queue, the latest jobs with their state and result, refreshed every second
// from the JSON API, and a button that prints a test receipt on a simulated
// printer. Everything is in the binary: no external script, style or font.
// Texts from the service are put in with textContent only.
#include "http_routes.h"

namespace dfserve::http {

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
    <thead><tr><th>Printer</th><th>Device</th><th>State</th><th>Queue</th><th>Receipt open</th><th>Last error</th><th></th></tr></thead>
    <tbody></tbody>
  </table>
  <h2>Latest jobs</h2>
  <table id="jobs">
    <thead><tr><th>Job</th><th>Printer</th><th>Kind</th><th>State</th><th>Result</th><th>Created</th></tr></thead>
    <tbody></tbody>
  </table>
</main>
<footer><a href="/v1/openapi.json">API (OpenAPI)</a> &middot; <a href="/metrics">metrics</a></footer>
<script src="/app.js"></script>
</body>
</html>
)HTML";

const char *const kPageScript = R"JS('use strict';
(function () {
  var token = sessionStorage.getItem('dfserve-token') || '';
  var byId = function (id) { return document.getElementById(id); };

  function headers(extra) {
    var h = extra || {};
    if (token) h['Authorization'] = 'Bearer ' + token;
    return h;
  }

  function api(path, method, extraHeaders) {
    return fetch(path, { method: method || 'GET', headers: headers(extraHeaders), cache: 'no-store' })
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
    return isNaN(d.getTime()) ? iso : d.toLocaleTimeString();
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
    cell(tr, p.hold && p.hold.reason ? p.hold.reason.en : p.lastError);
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

  function jobRow(j) {
    var tr = document.createElement('tr');
    tr.dataset.job = j.id;
    cell(tr, j.id);
    cell(tr, j.printer);
    cell(tr, j.kind);
    cell(tr, j.state, 'state ' + j.state);
    cell(tr, resultOf(j));
    cell(tr, when(j.created));
    return tr;
  }

  function setStatus(text, bad) {
    var s = byId('status');
    s.textContent = text;
    s.className = bad ? 'bad' : '';
  }

  var timer = null;
  function refresh() {
    if (timer) clearTimeout(timer);
    Promise.all([api('/v1/printers'), api('/v1/jobs?limit=20')])
      .then(function (got) {
        fill('printers', got[0].printers || [], printerRow);
        fill('jobs', got[1].jobs || [], jobRow);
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

  refresh();
})();
)JS";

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
)CSS";

}  // namespace dfserve::http
