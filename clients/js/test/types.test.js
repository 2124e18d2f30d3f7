// The types follow the OpenAPI document: types/openapi.d.ts is what
// openapi-typescript makes of the document a dfserve serves now, and
// index.d.ts type-checks a program's calls (and refuses its mistakes) under
// tsc --strict. The tools are the package's dev dependencies, installed with
// npm ci from package-lock.json into a temporary folder.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { startService } from "./service.js";

const pkg = dirname(dirname(fileURLToPath(import.meta.url)));
let work;

function npm() {
  try {
    execFileSync("npm", ["--version"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

before(() => {
  if (!npm()) {
    if (process.env.CI) throw new Error("no npm: the types cannot be checked");
    return;
  }
  work = mkdtempSync(join(tmpdir(), "dflib-client-types-"));
  cpSync(join(pkg, "package.json"), join(work, "package.json"));
  cpSync(join(pkg, "package-lock.json"), join(work, "package-lock.json"));
  execFileSync("npm", ["ci", "--no-audit", "--no-fund", "--ignore-scripts", "--loglevel=error"],
    { cwd: work, stdio: ["ignore", "ignore", "inherit"], timeout: 180000 });
});
after(() => work && rmSync(work, { recursive: true, force: true }));

test("types/openapi.d.ts is what openapi-typescript makes of the service's document", async (t) => {
  if (!work) return t.skip("no npm");
  const service = await startService({ printers: [] });
  let doc;
  try {
    doc = await (await fetch(service.url + "/v1/openapi.json")).text();
  } finally {
    assert.equal(await service.stop(), 0);
  }
  writeFileSync(join(work, "openapi.json"), doc);
  execFileSync(process.execPath, [join(work, "node_modules/openapi-typescript/bin/cli.js"), "openapi.json",
    "-o", "openapi.d.ts"], { cwd: work, stdio: ["ignore", "ignore", "inherit"], timeout: 60000 });
  const made = readFileSync(join(work, "openapi.d.ts"), "utf8");
  const committed = readFileSync(join(pkg, "types/openapi.d.ts"), "utf8");
  assert.ok(made === committed,
    "types/openapi.d.ts differs from the service's document: run `npm run types` in clients/js with a dfserve " +
    "started without options (DFSERVE_URL names it) and commit the result");
});

test("index.d.ts type-checks a program's calls and refuses its mistakes (tsc --strict)", (t) => {
  if (!work) return t.skip("no npm");
  // the package as a program sees it: node_modules/dflib-client
  mkdirSync(join(work, "node_modules"), { recursive: true });
  symlinkSync(pkg, join(work, "node_modules", "dflib-client"), "dir");
  cpSync(join(pkg, "test/typed/usage.ts"), join(work, "usage.ts"));
  writeFileSync(join(work, "tsconfig.json"), JSON.stringify({
    compilerOptions: { strict: true, noEmit: true, target: "es2022", module: "nodenext", moduleResolution: "nodenext",
      lib: ["es2022", "dom"], types: [] },
    files: ["usage.ts"],
  }));
  try {
    execFileSync(process.execPath, [join(work, "node_modules/typescript/bin/tsc"), "-p", "tsconfig.json"],
      { cwd: work, encoding: "utf8", timeout: 120000 });
  } catch (e) {
    assert.fail("tsc:\n" + e.stdout + e.stderr);
  }
});
