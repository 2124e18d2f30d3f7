// The types of dflib-client. The bodies and answers are those of the OpenAPI
// document of dfserve (GET /v1/openapi.json), generated into
// types/openapi.d.ts by openapi-typescript (npm run types); the client's own
// calls are written here.
import type { components, operations } from "./types/openapi.js";

type Schemas = components["schemas"];

/** A job as the service gives it (GET /v1/jobs/{id}). */
export type Job = Schemas["Job"];
export type JobState = Job["state"];
export type JobResult = Schemas["JobResult"];
/** A receipt: the body of POST /v1/printers/{id}/receipts. */
export type Receipt = Schemas["Receipt"];
export type ReceiptLine = Schemas["ReceiptLine"];
export type Printer = Schemas["Printer"];
export type FieldError = Schemas["FieldError"];
/** The problem+json object of an error answer. */
export type ProblemDocument = Schemas["Problem"];
/** The query of GET /v1/jobs. */
export type JobsQuery = NonNullable<operations["listJobs"]["parameters"]["query"]>;

export interface ClientOptions {
  /** the service's bearer token, when it has one */
  token?: string;
  /** the printer receipts go to when a call names none (else the service's only one) */
  printer?: string;
  /** how many times a request whose connection was lost is sent again, with the same key (3) */
  retries?: number;
  /** the first pause before a retry in ms, doubled each time (500) */
  backoff?: number;
  /** another fetch function */
  fetch?: typeof fetch;
}

export interface JobOptions {
  /** the Idempotency-Key; one is made when none is given */
  key?: string;
  /** seconds to wait for the job's end (at most 60); 0: answer at once */
  wait?: number;
}

/** An error answer of the service (application/problem+json, RFC 9457). */
export class Problem extends Error {
  constructor(problem: ProblemDocument, headers?: Headers);
  readonly name: "Problem";
  /** the whole problem object */
  readonly problem: ProblemDocument;
  /** urn:dfserve:problem:NAME */
  readonly type: string;
  readonly title: string;
  readonly status: number;
  readonly detail: string;
  /** each bad field (400) */
  readonly errors: FieldError[];
  /** the job, for a failed one */
  readonly job?: Job;
  /** the printer's error number when it refused the job */
  readonly printerError?: number;
  /** the library's return code of a failed job */
  readonly code?: number;
  readonly headers?: Headers;
  /** NAME of urn:dfserve:problem:NAME ("printer-refused") */
  readonly shortType: string;
}

/** The service could not be reached, or every try lost its connection. */
export class ServiceUnreachable extends Error {
  constructor(message: string, cause?: unknown);
  readonly name: "ServiceUnreachable";
}

/** A client of one dfserve. */
export class Client {
  constructor(url: string | URL, options?: ClientOptions);
  readonly url: string;
  token?: string;
  printer?: string;
  retries: number;
  backoff: number;
  /** Prints a receipt; the job once it is printed, or after `wait` seconds (30). */
  printReceipt(body: Receipt, options?: JobOptions & { printer?: string }): Promise<Job>;
  /** POSTs a job of another kind (e.g. /v1/printers/till1/cash-in) with an Idempotency-Key. */
  postJob(path: string, body?: object, options?: JobOptions): Promise<Job>;
  /** One job with its steps; with wait, once it has ended. */
  job(id: string, options?: { wait?: number }): Promise<Job>;
  /** The latest jobs, newest first. */
  jobs(query?: JobsQuery): Promise<Job[]>;
  /** An operator's word on a job whose outcome is unknown. */
  resolve(id: string, printed: boolean): Promise<Job>;
  /** Every printer with its state. */
  printers(): Promise<Printer[]>;
  /** One printer, with its type, version and clock. */
  printerInfo(id: string): Promise<Printer>;
}
