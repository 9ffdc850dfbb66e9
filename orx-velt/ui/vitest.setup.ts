// Node 18 (Debian 12's nodejs) has Web Crypto only as `webcrypto` in node:crypto;
// the web view and newer Node have it as the global `crypto` the sources use.
import { webcrypto } from "node:crypto";

if (typeof globalThis.crypto === "undefined") {
  Object.defineProperty(globalThis, "crypto", { value: webcrypto, configurable: true });
}
