// A real dfserve for the tests: DFSERVE names the program (ctest gives
// build/service/dfserve). Each runs on a port the system picks on loopback,
// with its journal and its simulated printers' paper in a temporary folder
// of its own, and is stopped by its pid.
import { spawn } from "node:child_process";
import { mkdtempSync, openSync, readFileSync, rmSync, closeSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const RECEIPT = {
  lines: [{ name: "Chleb", quantity: "2", vat: "A", price: "3.50" }],
  payments: { cash: "10.00" },
  total: "7.00",
};

export function dfserveProgram() {
  const p = process.env.DFSERVE;
  if (!p) throw new Error("DFSERVE does not name the dfserve program");
  return p;
}

export async function startService({ printers = ["sim=sim:paper={paper}"], extra = [] } = {}) {
  const folder = mkdtempSync(join(tmpdir(), "dflib-client-js-"));
  const paper = join(folder, "paper.txt");
  const logPath = join(folder, "dfserve.out");
  const log = openSync(logPath, "w");
  const args = ["--listen", "127.0.0.1:0", "--journal", join(folder, "journal.sqlite")];
  for (const p of printers) args.push("--printer", p.replaceAll("{paper}", paper));
  args.push(...extra);
  const proc = spawn(dfserveProgram(), args, { cwd: folder, stdio: ["ignore", log, log] });
  const exited = new Promise((resolve) => proc.on("exit", (code, signal) => resolve({ code, signal })));
  const output = () => readFileSync(logPath, "utf8");
  const deadline = Date.now() + 15000;
  let url;
  while (!url && Date.now() < deadline) {
    const m = /listening on (http:\/\/127\.0\.0\.1:[0-9]+)\//.exec(output());
    if (m) url = m[1];
    else if (proc.exitCode !== null) break;
    else await new Promise((r) => setTimeout(r, 50));
  }
  const service = {
    url, folder, output,
    paper: () => { try { return readFileSync(paper, "latin1"); } catch { return ""; } },
    receiptsPrinted() { return (this.paper().match(/PARAGON FISKALNY/g) || []).length; },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) process.kill(proc.pid, "SIGTERM");
      const t = setTimeout(() => proc.exitCode === null && process.kill(proc.pid, "SIGKILL"), 15000);
      const end = await exited;
      clearTimeout(t);
      closeSync(log);
      if (end.code === 0) rmSync(folder, { recursive: true, force: true });
      return end.code;
    },
  };
  if (!url) {
    await service.stop();
    throw new Error("dfserve did not start:\n" + output().slice(-3000));
  }
  return service;
}

// A loopback TCP relay to the service that, for the first `drop`
// connections, passes the request on, waits for the service's whole answer
// and closes the client's connection without passing it: an answer lost on
// the way back. It keeps every request it saw.
export async function droppingRelay(targetUrl, drop = 1) {
  const target = new URL(targetUrl);
  const requests = [];
  const server = net.createServer((client) => {
    let data = Buffer.alloc(0);
    let sent = false;
    client.on("error", () => {});
    client.on("data", (chunk) => {
      data = Buffer.concat([data, chunk]);
      const end = data.indexOf("\r\n\r\n");
      if (sent || end < 0) return;
      const head = data.subarray(0, end).toString("latin1");
      const m = /\r\ncontent-length:\s*(\d+)/i.exec(head);
      if (data.length < end + 4 + (m ? Number(m[1]) : 0)) return;
      sent = true;
      requests.push(data.toString("latin1"));
      // one request a connection
      const request = Buffer.concat([Buffer.from(head.replace(/\r\nconnection:[^\r]*/i, "") +
        "\r\nConnection: close\r\n\r\n", "latin1"), data.subarray(end + 4)]);
      const up = net.connect(Number(target.port), target.hostname);
      let answer = Buffer.alloc(0);
      up.on("data", (c) => { answer = Buffer.concat([answer, c]); });
      up.on("error", () => client.destroy());
      up.on("end", () => {
        if (drop > 0) {
          drop--;
          client.destroy(); // the answer is lost
        } else {
          client.end(answer);
        }
      });
      up.write(request);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    headerValues: (name) => requests.map((r) => new RegExp(`\\r\\n${name}:\\s*([^\\r]*)`, "i").exec(r)?.[1])
      .filter((v) => v !== undefined),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
