// Node 18 (Debian 12's nodejs) has Web Crypto only as `webcrypto` in node:crypto
// and the File class only in node:buffer; the web view and newer Node have both
// as the globals `crypto` and `File` the sources and tests use.
import { File as BufferFile } from "node:buffer";
import { webcrypto } from "node:crypto";

if (typeof globalThis.crypto === "undefined") {
  Object.defineProperty(globalThis, "crypto", { value: webcrypto, configurable: true });
}
if (typeof globalThis.File === "undefined") {
  Object.defineProperty(globalThis, "File", { value: BufferFile, configurable: true, writable: true });
}
