// dflib-client against a real dfserve (node --test).
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { Client, Problem, ServiceUnreachable } from "../index.js";
import { RECEIPT, droppingRelay, startService } from "./service.js";

describe("one service on one simulated printer", () => {
  let service;
  before(async () => { service = await startService(); });
  after(async () => assert.equal(await service.stop(), 0, "dfserve stops on SIGTERM with status 0"));

  test("a receipt is printed and its job returned", async () => {
    const client = new Client(service.url);
    const printed = service.receiptsPrinted();
    const job = await client.printReceipt({ ...RECEIPT, footer: ["Dziekujemy"], cashier: "Anna" });
    assert.equal(job.state, "done");
    assert.equal(job.printer, "sim"); // the service's only printer, found by the client
    assert.equal(job.body.change, "3.00");
    assert.match(job.key, /^js-[0-9a-f]{32}$/); // a key was made
    assert.equal(service.receiptsPrinted(), printed + 1);
    assert.match(service.paper(), /Dziekujemy/);

    assert.ok((await client.job(job.id)).steps.length > 0, "a job read alone carries its steps");
    assert.deepEqual((await client.jobs({ printer: "sim", state: "done", limit: 1 })).map((j) => j.id), [job.id]);
    assert.deepEqual(await client.jobs({ state: "failed" }), []);
    const [printer, ...more] = await client.printers();
    assert.deepEqual([printer.id, printer.state, more.length], ["sim", "online", 0]);
    assert.ok((await client.printerInfo("sim")).type);
  });

  test("without a wait the job comes back at once and can be waited for", async () => {
    const client = new Client(service.url, { printer: "sim" });
    const job = await client.printReceipt(RECEIPT, { wait: 0 });
    assert.ok(["queued", "running", "done"].includes(job.state), job.state);
    assert.equal((await client.job(job.id, { wait: 20 })).state, "done");
  });

  test("the same key is the same job", async () => {
    const client = new Client(service.url);
    const printed = service.receiptsPrinted();
    const key = `js-test-same-key-${process.pid}`;
    const first = await client.printReceipt(RECEIPT, { key });
    const again = await client.printReceipt(RECEIPT, { key });
    assert.equal(again.id, first.id);
    assert.equal(service.receiptsPrinted(), printed + 1);
  });

  const problems = [
    ["a total that is not the sum", (c, key) => c.printReceipt({ ...RECEIPT, total: "9.99" }, { key }),
      400, "invalid-request", (p) => p.errors.length === 1 && p.errors[0].field === "total"],
    ["a VAT letter out of range", (c, key) =>
      c.printReceipt({ ...RECEIPT, lines: [{ ...RECEIPT.lines[0], vat: "Q" }] }, { key }),
      400, "invalid-request", (p) => p.errors[0].pointer === "/lines/0/vat"],
    ["no such printer", (c, key) => c.printReceipt(RECEIPT, { key, printer: "nosuch" }), 404, "printer-not-found"],
    ["no such job", (c) => c.job("j000000000000000000000000"), 404, "job-not-found"],
    ["a limit out of range", (c) => c.jobs({ limit: 1001 }), 400, "invalid-request",
      (p) => p.errors[0].field === "limit"],
  ];
  for (const [what, call, status, name, check] of problems) {
    test(`a problem with its fields: ${what}`, async () => {
      const client = new Client(service.url);
      const err = await call(client, `js-problem-${name}-${process.hrtime.bigint()}`).then(
        () => assert.fail("no error"), (e) => e);
      assert.ok(err instanceof Problem, String(err));
      assert.deepEqual([err.status, err.shortType, err.type], [status, name, `urn:dfserve:problem:${name}`]);
      assert.ok(err.title && err.detail);
      assert.equal(err.problem.status, status);
      if (check) assert.ok(check(err), JSON.stringify(err.problem));
    });
  }

  test("a key used with another body is refused", async () => {
    const client = new Client(service.url);
    const key = `js-test-reused-${process.pid}`;
    await client.printReceipt(RECEIPT, { key });
    await assert.rejects(client.printReceipt({ ...RECEIPT, payments: { cash: "20.00" } }, { key }),
      (e) => e instanceof Problem && e.status === 422 && e.shortType === "idempotency-key-reused");
  });

  test("a refused receipt rejects with the printer's error and the job", async () => {
    const client = new Client(service.url);
    // one article name keeps one VAT letter in the printer's database
    const line = { name: "Sok", quantity: "1", price: "1.00" };
    await client.printReceipt({ lines: [{ ...line, vat: "A" }], payments: { cash: "1.00" }, total: "1.00" });
    const err = await client.printReceipt({ lines: [{ ...line, vat: "B" }], payments: { cash: "1.00" }, total: "1.00" })
      .catch((e) => e);
    assert.ok(err instanceof Problem, String(err));
    assert.deepEqual([err.status, err.shortType, err.code, err.job.state], [422, "printer-refused", -10, "failed"]);
    assert.ok(err.printerError > 0);
  });

  test("a lost answer is asked again with the same key and prints once", async () => {
    const relay = await droppingRelay(service.url, 1);
    try {
      const client = new Client(relay.url, { printer: "sim", backoff: 50 });
      const printed = service.receiptsPrinted();
      const job = await client.printReceipt(RECEIPT);
      assert.equal(job.state, "done");
      const keys = relay.headerValues("Idempotency-Key");
      assert.deepEqual(keys, [job.key, job.key]);
      assert.equal(service.receiptsPrinted(), printed + 1);
      const same = (await new Client(service.url).jobs({ limit: 500 })).filter((j) => j.key === job.key);
      assert.deepEqual(same.map((j) => j.id), [job.id]);
    } finally {
      await relay.close();
    }
  });

  test("every try lost ends in ServiceUnreachable, and the tries were one job", async () => {
    const relay = await droppingRelay(service.url, 3);
    try {
      const client = new Client(relay.url, { printer: "sim", retries: 2, backoff: 10 });
      const printed = service.receiptsPrinted();
      await assert.rejects(client.printReceipt(RECEIPT, { key: `js-test-unreachable-${process.pid}` }),
        (e) => e instanceof ServiceUnreachable);
      assert.equal(relay.requests.length, 3);
      assert.equal(service.receiptsPrinted(), printed + 1);
    } finally {
      await relay.close();
    }
  });
});

test("no service at all: ServiceUnreachable; not a URL: TypeError", async () => {
  // a port nobody listens on: every try refused
  await assert.rejects(new Client("http://127.0.0.1:9", { retries: 1, backoff: 10 }).printers(),
    (e) => e instanceof ServiceUnreachable && e.cause !== undefined);
  assert.throws(() => new Client("ftp://127.0.0.1:8631"), TypeError);
});

test("a token is sent as bearer", async (t) => {
  const token = "t".repeat(32);
  const folder = mkdtempSync(join(tmpdir(), "dflib-client-js-token-"));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  const file = join(folder, "token");
  writeFileSync(file, token + "\n", { mode: 0o600 });  // a token file is its owner's alone
  const service = await startService({ extra: ["--token-file", file] });
  t.after(async () => assert.equal(await service.stop(), 0));
  await assert.rejects(new Client(service.url).printers(), (e) => e instanceof Problem && e.status === 401);
  await assert.rejects(new Client(service.url, { token: "x".repeat(32) }).printers(), (e) => e.status === 401);
  assert.equal((await new Client(service.url, { token }).printReceipt(RECEIPT)).state, "done");
});

test("an unknown job is resolved by the operator", async (t) => {
  // a printer that falls silent in the middle of the receipt, on the
  // virtual clock so that its off-line wait takes no time
  const service = await startService({ printers: ["t=sim:clock=virtual,silent-after=4", "sim=sim:paper={paper}"] });
  t.after(async () => assert.equal(await service.stop(), 0));
  const client = new Client(service.url, { printer: "t" });
  let job = await client.printReceipt(RECEIPT);
  for (const end = Date.now() + 20000; job.state !== "unknown" && Date.now() < end;) {
    job = await client.job(job.id, { wait: 5 });
  }
  assert.equal(job.state, "unknown");
  assert.equal((await client.resolve(job.id, false)).state, "failed");
  await assert.rejects(client.resolve(job.id, true), (e) => e.status === 409 && e.shortType === "job-not-unknown");
  // two printers: a receipt must name one
  await assert.rejects(new Client(service.url).printReceipt(RECEIPT), TypeError);
});
