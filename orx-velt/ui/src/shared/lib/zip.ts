// In-page reading of a ZIP archive's central directory (with ZIP64 records)
// and SHA-256 of a file, for the build upload form. Only the directory at
// the end of the file is read; entry data is never decompressed.

export interface ZipEntry {
  name: string;
  size: number; // uncompressed
  dir: boolean;
}

const EOCD = 0x06054b50;
const Z64_LOCATOR = 0x07064b50;
const Z64_EOCD = 0x06064b50;
const CDH = 0x02014b50;
const MAX_TAIL = 65_557; // end record (22) + longest comment (65,535)

interface BlobLike {
  size: number;
  slice(start: number, end: number): { arrayBuffer(): Promise<ArrayBuffer> };
}

const u64 = (dv: DataView, o: number) => Number(dv.getBigUint64(o, true));
const read = async (b: BlobLike, start: number, end: number) => new DataView(await b.slice(start, end).arrayBuffer());

export async function readZipEntries(file: BlobLike): Promise<ZipEntry[]> {
  const tailStart = Math.max(0, file.size - MAX_TAIL);
  const tail = await read(file, tailStart, file.size);
  let e = -1;
  for (let i = tail.byteLength - 22; i >= 0; i--) {
    if (tail.getUint32(i, true) === EOCD) {
      e = i;
      break;
    }
  }
  if (e < 0) throw new Error("Not a ZIP archive (no end of central directory)");
  let count = tail.getUint16(e + 10, true);
  let cdSize = tail.getUint32(e + 12, true);
  let cdOffset = tail.getUint32(e + 16, true);
  if (count === 0xffff || cdSize === 0xffffffff || cdOffset === 0xffffffff) {
    const loc = e - 20;
    if (loc < 0 || tail.getUint32(loc, true) !== Z64_LOCATOR) throw new Error("ZIP64 locator missing");
    const z64At = u64(tail, loc + 8);
    if (z64At + 56 > file.size) throw new Error("ZIP64 end record out of range");
    const z = await read(file, z64At, z64At + 56);
    if (z.getUint32(0, true) !== Z64_EOCD) throw new Error("ZIP64 end record missing");
    count = u64(z, 32);
    cdSize = u64(z, 40);
    cdOffset = u64(z, 48);
  }
  if (cdOffset + cdSize > file.size) throw new Error("Central directory out of range");
  const cd = await read(file, cdOffset, cdOffset + cdSize);
  const out: ZipEntry[] = [];
  const dec = new TextDecoder();
  let p = 0;
  for (let i = 0; i < count; i++) {
    if (p + 46 > cd.byteLength || cd.getUint32(p, true) !== CDH) throw new Error("Damaged central directory");
    let size = cd.getUint32(p + 24, true);
    const csize = cd.getUint32(p + 20, true);
    const nameLen = cd.getUint16(p + 28, true);
    const extraLen = cd.getUint16(p + 30, true);
    const commentLen = cd.getUint16(p + 32, true);
    if (p + 46 + nameLen + extraLen + commentLen > cd.byteLength) throw new Error("Damaged central directory");
    const name = dec.decode(new Uint8Array(cd.buffer, cd.byteOffset + p + 46, nameLen)).replace(/\\/g, "/");
    if (size === 0xffffffff) {
      // ZIP64 extra field: uncompressed size comes first when present
      let x = p + 46 + nameLen;
      const end = x + extraLen;
      while (x + 4 <= end) {
        const id = cd.getUint16(x, true);
        const len = cd.getUint16(x + 2, true);
        if (id === 1 && len >= 8) {
          size = u64(cd, x + 4);
          break;
        }
        x += 4 + len;
      }
      void csize;
    }
    const dir = name.endsWith("/");
    out.push({ name, size: dir ? 0 : size, dir });
    p += 46 + nameLen + extraLen + commentLen;
  }
  return out;
}

export const installSizeOf = (entries: ZipEntry[]) => entries.reduce((s, e) => s + (e.dir ? 0 : e.size), 0);

const HELPERS = /unins|setup|vc_?redist|vcredist|crashpad|crashhandler|dxsetup|redist|dotnet|helper/i;

/** Launch candidates: ".exe" files for Windows, ".app" bundle paths for macOS; likely helpers last. */
export function launchCandidates(entries: ZipEntry[], platform: "windows" | "macos"): string[] {
  const set = new Set<string>();
  for (const e of entries) {
    if (platform === "windows") {
      if (!e.dir && e.name.toLowerCase().endsWith(".exe")) set.add(e.name);
    } else {
      const m = e.name.match(/^(.*?\.app)(\/|$)/i);
      if (m) set.add(m[1]);
    }
  }
  const depth = (s: string) => s.split("/").length;
  return [...set].sort((a, b) => {
    const ha = HELPERS.test(a.split("/").pop() ?? a) ? 1 : 0;
    const hb = HELPERS.test(b.split("/").pop() ?? b) ? 1 : 0;
    return ha - hb || depth(a) - depth(b) || a.localeCompare(b);
  });
}

export const CHECKSUM_LIMIT = 1_073_741_824;

export async function sha256Hex(file: { arrayBuffer(): Promise<ArrayBuffer> }): Promise<string> {
  const d = await crypto.subtle.digest("SHA-256", await file.arrayBuffer());
  return Array.from(new Uint8Array(d), (b) => b.toString(16).padStart(2, "0")).join("");
}
