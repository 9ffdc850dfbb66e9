// Tests of the zip reader's central directory.
import { describe, expect, it } from "vitest";
import { createHash } from "node:crypto";
import { installSizeOf, launchCandidates, readZipEntries, sha256Hex } from "./zip";

/** A stored-only ZIP of the given entries (sizes are declared, data is not written). */
function zip(entries: { name: string; size: number }[], zip64 = false): Blob {
  const enc = new TextEncoder();
  const cd: number[] = [];
  const le = (n: number, w: number) => Array.from({ length: w }, (_, i) => Number((BigInt(n) >> BigInt(8 * i)) & 0xffn));
  for (const e of entries) {
    const name = enc.encode(e.name);
    const extra = zip64 ? [...le(1, 2), ...le(8, 2), ...le(e.size, 8)] : [];
    cd.push(...le(0x02014b50, 4), ...le(20, 2), ...le(20, 2), 0, 0, 0, 0, 0, 0, 0, 0, ...le(0, 4));
    cd.push(...le(zip64 ? 0xffffffff : e.size, 4), ...le(zip64 ? 0xffffffff : e.size, 4));
    cd.push(...le(name.length, 2), ...le(extra.length, 2), 0, 0, 0, 0, 0, 0, ...le(0, 4), ...le(0, 4), ...name, ...extra);
  }
  const head = new Uint8Array(10); // stands for the local records
  const cdOff = head.length;
  const tail: number[] = [];
  if (zip64) {
    const z64At = cdOff + cd.length;
    tail.push(...le(0x06064b50, 4), ...le(44, 8), ...le(45, 2), ...le(45, 2), ...le(0, 4), ...le(0, 4));
    tail.push(...le(entries.length, 8), ...le(entries.length, 8), ...le(cd.length, 8), ...le(cdOff, 8));
    tail.push(...le(0x07064b50, 4), ...le(0, 4), ...le(z64At, 8), ...le(1, 4));
    tail.push(...le(0x06054b50, 4), 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, ...le(0xffffffff, 4), ...le(0xffffffff, 4), 0, 0);
  } else {
    tail.push(...le(0x06054b50, 4), 0, 0, 0, 0, ...le(entries.length, 2), ...le(entries.length, 2), ...le(cd.length, 4), ...le(cdOff, 4), 3, 0, 65, 66, 67);
  }
  return new Blob([head, new Uint8Array(cd), new Uint8Array(tail)]);
}

describe("zip central directory", () => {
  const files = [
    { name: "setup.exe", size: 100 }, { name: "bin\\Game.exe", size: 5000 }, { name: "bin/", size: 0 },
    { name: "redist/vc_redist.x64.exe", size: 10 }, { name: "Game.app/Contents/MacOS/Game", size: 700 }, { name: "Game.app/Info.plist", size: 3 },
  ];
  it.each([false, true])("reads entries (zip64 %s)", async (z64) => {
    const e = await readZipEntries(zip(files, z64));
    expect(e.map((x) => x.name)).toContain("bin/Game.exe");
    expect(e.find((x) => x.name === "bin/")?.dir).toBe(true);
    expect(installSizeOf(e)).toBe(5813);
  });
  it("proposes the game before setup and helpers", async () => {
    const e = await readZipEntries(zip(files));
    expect(launchCandidates(e, "windows")).toEqual(["bin/Game.exe", "setup.exe", "redist/vc_redist.x64.exe"]);
    expect(launchCandidates(e, "macos")).toEqual(["Game.app"]);
  });
  it.each([[new Blob([new Uint8Array(30)])], [new Blob([])]])("refuses a file that is not a zip", async (b) => {
    await expect(readZipEntries(b)).rejects.toThrow(/Not a ZIP/);
  });
  it("refuses a directory that points past the file", async () => {
    const bytes = new Uint8Array(await zip(files).arrayBuffer());
    const dv = new DataView(bytes.buffer);
    dv.setUint32(bytes.length - 22 + 16 - 3 - 0, 0x7fffffff, true);
    await expect(readZipEntries(new Blob([bytes]))).rejects.toThrow();
  });
  it("hashes with SHA-256 in lower-case hex", async () => {
    const b = new Blob([new TextEncoder().encode("abc")]);
    expect(await sha256Hex(b)).toBe("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const big = zip(files);
    expect(await sha256Hex(big)).toBe(createHash("sha256").update(new Uint8Array(await big.arrayBuffer())).digest("hex"));
  });
});
