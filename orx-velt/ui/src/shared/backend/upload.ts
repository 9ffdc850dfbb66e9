// Upload of one file to the backend's object storage: ask a storage action
// for a signed address, then PUT the bytes with their content type. A 2xx answer
// gives the ETag without its quote characters; another status fails with
// "Upload failed (<status>): <response text>", a network failure with
// "Network error during upload".
import type { Args, BackendClient } from "./client";

export interface Uploaded {
  storageKey: string;
  publicUrl?: string;
  etag: string;
}

export function putFile(url: string, file: Blob, contentType: string, onProgress?: (pct: number) => void): Promise<string | null> {
  return new Promise((resolve, reject) => {
    const x = new XMLHttpRequest();
    x.open("PUT", url);
    x.setRequestHeader("Content-Type", contentType);
    x.upload.onprogress = (e) => e.lengthComputable && onProgress?.(Math.round((e.loaded / e.total) * 100));
    x.onload = () => {
      if (x.status < 200 || x.status >= 300) return reject(new Error(`Upload failed (${x.status}): ${x.responseText}`));
      const etag = x.getResponseHeader("ETag");
      resolve(etag == null ? null : etag.replace(/"/g, ""));
    };
    x.onerror = () => reject(new Error("Network error during upload"));
    x.send(file);
  });
}

/** Uploads `file` through the storage action `fn` (every storage.get…UploadUrl is an action). */
export async function uploadThrough(client: BackendClient, fn: string, args: Args, file: File, onProgress?: (pct: number) => void): Promise<Uploaded> {
  const contentType = file.type || "application/octet-stream";
  const r = await client.action<{ uploadUrl: string; storageKey: string; publicUrl?: string }>(fn, { ...args, fileName: file.name, contentType: (args.contentType as string) ?? contentType });
  const etag = await putFile(r.uploadUrl, file, (args.contentType as string) ?? contentType, onProgress);
  return { storageKey: r.storageKey, publicUrl: r.publicUrl, etag: etag ?? r.storageKey };
}
