// Compiled (not run) by types.test.js with tsc --strict: the calls a program
// makes type-check, and the mistakes marked @ts-expect-error are errors.
import { Client, Problem, ServiceUnreachable, type Job, type Receipt } from "dflib-client";

export async function sell(url: string): Promise<string> {
  const client = new Client(url, { token: "secret", retries: 2 });
  const receipt: Receipt = {
    lines: [{ name: "Chleb", quantity: "2", vat: "A", price: "3.50", discount: { kind: "percent", value: "10" } }],
    payments: { cash: "10.00", card: "1.00" },
    total: "6.30",
    footer: ["Dziekujemy"],
  };
  try {
    const job: Job = await client.printReceipt(receipt, { key: "order-1", wait: 30, printer: "till1" });
    const state: "queued" | "running" | "done" | "failed" | "unknown" | "withdrawn" = job.state;
    const again = await client.job(job.id, { wait: 10 });
    const listed: Job[] = await client.jobs({ printer: "till1", state: "unknown", limit: 10 });
    await client.resolve(listed[0].id, true);
    const printers = await client.printers();
    return state + again.state + printers[0].state + (job.result?.text.en ?? "");
  } catch (e) {
    if (e instanceof Problem) return `${e.status} ${e.shortType} ${e.printerError ?? ""} ${e.errors[0]?.field}`;
    if (e instanceof ServiceUnreachable) return e.message;
    throw e;
  }
}

export async function mistakes(client: Client) {
  // @ts-expect-error a receipt needs its total
  await client.printReceipt({ lines: [{ name: "Chleb", quantity: "1", vat: "A", price: "1.00" }], payments: {} });
  // @ts-expect-error VAT letters are A to G
  await client.printReceipt({ lines: [{ name: "Chleb", quantity: "1", vat: "Q", price: "1.00" }], payments: {}, total: "1.00" });
  // @ts-expect-error payment forms are cash, card, cheque and voucher
  await client.printReceipt({ lines: [], payments: { bitcoin: "1.00" }, total: "1.00" });
  // @ts-expect-error a job's state is one of five
  const s: "printed" = (await client.job("j1")).state;
  // @ts-expect-error no such query parameter
  await client.jobs({ colour: "red" });
  // @ts-expect-error resolve takes a boolean
  await client.resolve("j1", "yes");
  return s;
}
