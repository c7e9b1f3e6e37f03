// The client covers the description: a method for every operation (named after its
// operationId) and a type exported under every schema's name.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import { HelperClient, methodOf } from "../dist/index.js";

const description = readFileSync(new URL("../../../api/openapi.yaml", import.meta.url), "utf8");

test("every described operation has a client method", () => {
  const operations = [...description.matchAll(/^\s+operationId:\s*(\S+)\s*$/gm)].map((m) => m[1]);
  assert.ok(operations.length >= 28, `found ${operations.length} operations`);
  const missing = operations.filter((op) => typeof HelperClient.prototype[methodOf[op] ?? op] !== "function");
  assert.deepEqual(missing, [], "operations without a client method");
  // A method named for an operation that is not described any more is a stale name.
  assert.deepEqual(Object.keys(methodOf).filter((op) => !operations.includes(op)), [], "methodOf names unknown operations");
});

test("every schema is exported as a type of its name", () => {
  const schemas = description.slice(description.indexOf("\n  schemas:\n"));
  const names = [...schemas.matchAll(/^    ([A-Za-z][A-Za-z0-9]*):\s*$/gm)].map((m) => m[1]);
  assert.ok(names.length > 50, `found ${names.length} schemas`);
  const declared = readFileSync(new URL("../dist/index.d.ts", import.meta.url), "utf8");
  // The error envelope is ErrorAnswer, so that it does not hide the global Error.
  const exported = (name) => new RegExp(`^export type ${name === "Error" ? "ErrorAnswer" : name} = Schemas\\["${name}"\\];$`, "m");
  assert.deepEqual(names.filter((n) => !exported(n).test(declared)), [], "schemas without an exported type");
});
