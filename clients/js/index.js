// dflib-client: a client of dfserve, the print service of dflib, for Node.js
// (20 or later) and the browser. fetch only, no dependency.
//
//   import { Client } from "dflib-client";
//   const service = new Client("http://127.0.0.1:8631");
//   const job = await service.printReceipt({
//     lines: [{ name: "Chleb", quantity: "2", vat: "A", price: "3.50" }],
//     payments: { cash: "10.00" }, total: "7.00" });
//   console.log(job.state, job.body.change);        // done 3.00
//
// Every POST carries an Idempotency-Key (one is made when none is given), and
// a request whose connection is lost before its answer came is sent again
// with the same key: the service makes it the same job, so a receipt is
// never printed twice. An error answer rejects with a Problem, which carries
// the fields of the service's problem+json.

// the service waits at most 60 s for a job (Prefer: wait): a request is
// given up that much after the wait it asked for
const SLACK_MS = 15000;
const PROBLEM_PREFIX = "urn:dfserve:problem:";

/** An error answer of the service (application/problem+json, RFC 9457). */
export class Problem extends Error {
  constructor(problem, headers) {
    super(`${problem.status} ${problem.type}: ${problem.detail || problem.title}`);
    this.name = "Problem";
    this.problem = problem;
    this.type = problem.type ?? "about:blank";
    this.title = problem.title ?? "";
    this.status = problem.status ?? 0;
    this.detail = problem.detail ?? "";
    this.errors = problem.errors ?? [];
    this.job = problem.job;
    this.printerError = problem.printerError;
    this.code = problem.code;
    this.headers = headers;
  }

  /** "printer-refused" of urn:dfserve:problem:printer-refused */
  get shortType() {
    return this.type.startsWith(PROBLEM_PREFIX) ? this.type.slice(PROBLEM_PREFIX.length) : this.type;
  }
}

/** The service could not be reached, or every try lost its connection. */
export class ServiceUnreachable extends Error {
  constructor(message, cause) {
    super(message, { cause });
    this.name = "ServiceUnreachable";
  }
}

// Browsers and Node 19+ have the Web Crypto API as a global; Node 18 (the
// one Debian 12 ships) has it in its crypto module only.
async function newKey() {
  const webCrypto = globalThis.crypto ?? (await import("node:crypto")).webcrypto;
  const bytes = new Uint8Array(16);
  webCrypto.getRandomValues(bytes);
  return "js-" + Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function problemOf(res) {
  const text = await res.text();
  let p;
  try {
    p = JSON.parse(text);
  } catch {
    p = null;
  }
  if (p === null || typeof p !== "object" || Array.isArray(p)) {
    // not the service's own answer (a proxy's page, say)
    p = { type: "about:blank", title: `HTTP ${res.status}`, detail: text.slice(0, 200) };
  }
  p.status ??= res.status;
  return new Problem(p, res.headers);
}

/** A client of one dfserve. */
export class Client {
  /**
   * @param url the service's address ("http://127.0.0.1:8631")
   * @param options token: its bearer token; printer: the printer receipts go
   *   to when a call names none (else the service's only one); retries: how
   *   many times a request whose connection was lost is sent again (3);
   *   backoff: the first pause before that, in ms (500, doubled each time);
   *   fetch: another fetch function
   */
  constructor(url, { token, printer, retries = 3, backoff = 500, fetch: fetchFn } = {}) {
    const u = new URL(url);
    if (u.protocol !== "http:" && u.protocol !== "https:") throw new TypeError(`not an http or https URL: ${url}`);
    this.url = u.href.replace(/\/+$/, "");
    this.token = token;
    this.printer = printer;
    this.retries = retries;
    this.backoff = backoff;
    this.fetch = fetchFn ?? globalThis.fetch.bind(globalThis);
  }

  /**
   * Prints a receipt ({lines, payments, total, footer?, cashier?, till?});
   * resolves to the job once it is printed, or after `wait` seconds (30; 0:
   * at once): job.state says which. A job that failed rejects with a Problem
   * (printer-refused with its printerError, job-failed) carrying the job.
   */
  async printReceipt(body, { key, wait = 30, printer } = {}) {
    const id = await this.#printerId(printer);
    return this.postJob(`/v1/printers/${encodeURIComponent(id)}/receipts`, body, { key, wait });
  }

  /** POSTs a job (e.g. /v1/printers/till1/cash-in) with an Idempotency-Key. */
  async postJob(path, body = {}, { key, wait } = {}) {
    const headers = { "Idempotency-Key": key ?? (await newKey()) };
    if (wait) headers.Prefer = `wait=${wait}`;
    return this.#request("POST", path, body, headers, wait);
  }

  /** One job with its steps; with wait, once it has ended (or after wait seconds). */
  async job(id, { wait } = {}) {
    return this.#request("GET", `/v1/jobs/${encodeURIComponent(id)}`, undefined,
      wait ? { Prefer: `wait=${wait}` } : {}, wait);
  }

  /** The latest jobs, newest first: query {printer, state, limit}. */
  async jobs(query = {}) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(query)) if (v !== undefined && v !== null) q.set(k, String(v));
    const s = q.toString();
    return (await this.#request("GET", "/v1/jobs" + (s ? "?" + s : ""))).jobs;
  }

  /** An operator's word on a job whose outcome is unknown: printed (done) or not (failed). */
  async resolve(id, printed) {
    return this.#request("POST", `/v1/jobs/${encodeURIComponent(id)}/resolve`, { printed: Boolean(printed) });
  }

  /** Every printer with its state, queue and whether it holds a receipt open. */
  async printers() {
    return (await this.#request("GET", "/v1/printers")).printers;
  }

  /** One printer, with its type, version and clock. */
  async printerInfo(id) {
    return this.#request("GET", `/v1/printers/${encodeURIComponent(id)}`);
  }

  async #printerId(printer) {
    printer ??= this.printer;
    if (printer === undefined) {
      const ids = (await this.printers()).map((p) => p.id);
      if (ids.length !== 1) throw new TypeError(`the service has ${ids.length} printers (${ids.join(", ")}): name one`);
      printer = this.printer = ids[0];
    }
    return printer;
  }

  async #request(method, path, body, headers = {}, wait = 0) {
    const all = { Accept: "application/json, application/problem+json", ...headers };
    if (body !== undefined) all["Content-Type"] = "application/json";
    if (this.token) all.Authorization = `Bearer ${this.token}`;
    const payload = body === undefined ? undefined : JSON.stringify(body);
    let last;
    for (let attempt = 0; attempt <= this.retries; attempt++) {
      if (attempt) await sleep(this.backoff * 2 ** (attempt - 1));
      let res, text;
      try {
        res = await this.fetch(this.url + path, {
          method, headers: all, body: payload,
          signal: AbortSignal.timeout((wait || 0) * 1000 + SLACK_MS),
        });
        if (!res.ok) throw await problemOf(res);
        text = await res.text();
      } catch (e) {
        if (e instanceof Problem) throw e;
        // refused, reset, cut off in the middle, timed out: the request may
        // have reached the service, and the same request again, with the
        // same key, is the same job
        last = e;
        continue;
      }
      try {
        return JSON.parse(text);
      } catch {
        throw new Problem({ type: "about:blank", title: "not JSON", status: res.status,
          detail: `the answer is not JSON: ${text.slice(0, 200)}` }, res.headers);
      }
    }
    throw new ServiceUnreachable(
      `${method} ${this.url}${path}: no answer after ${this.retries + 1} tries: ${last?.cause?.message ?? last?.message ?? last}`,
      last);
  }
}
