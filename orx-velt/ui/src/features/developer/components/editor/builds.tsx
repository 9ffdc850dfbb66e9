// The game editor's builds: one platform's build and the form that uploads a
// new one.
import { useState } from "react";
import { useBackend } from "../../../../shared/backend/react";
import { failureText } from "../../../../shared/backend/client";
import { uploadThrough } from "../../../../shared/backend/upload";
import { formatSize } from "../../../../shared/lib/format";
import { buildRule, checkUpload, missingBuildItems, wholeBytes } from "../../../../shared/lib/rules";
import { CHECKSUM_LIMIT, installSizeOf, launchCandidates, readZipEntries, sha256Hex } from "../../../../shared/lib/zip";
import type { Build, EditorGame } from "./common";

const KIND_LABEL = { hosted: "hosted", external: "external link", manifest: "delta-patch (CLI)" } as const;

const PLATFORM_NAME: Record<string, string> = { windows: "Windows", macos: "macOS", android: "Android (APK)" };

export function BuildBlock({ game, platform, dlcId, builds: own }: { game: EditorGame; platform: string; dlcId?: string; builds?: Build[] }) {
  const client = useBackend();
  const all = (own ?? game.builds ?? []).filter((b) => b.platform === platform && (b.dlcId ?? undefined) === dlcId);
  const current = all.find((b) => b.isCurrent);
  const history = all.filter((b) => !b.isCurrent);
  const [form, setForm] = useState(false);
  return (
    <div className="card col" data-testid={`build-${platform}`}>
      <strong>{PLATFORM_NAME[platform] ?? platform}</strong>
      {current ? (
        <div className="col">
          <div className="row">v{current.version} ({KIND_LABEL[current.distribution.kind]}) <button onClick={() => void client.mutation("games.removeBuild", { buildId: current._id })}>Remove</button></div>
          <small>Download {formatSize(current.fileSize)} · Install {formatSize(current.installSize)}{current.launchPath ? ` · Launch ${current.launchPath}` : ""}</small>
          {current.manifestStats && <small>{current.manifestStats.fileCount} files · {current.manifestStats.changedFiles} changed · {formatSize(current.manifestStats.newBytes)} new · {formatSize(current.manifestStats.reusedBytes)} reused</small>}
        </div>
      ) : <p className="muted">No build yet.</p>}
      {history.length > 0 && (
        <div className="col">
          <small>{history.length} previous version{history.length > 1 ? "s" : ""} kept as history:</small>
          {history.map((b) => <small key={b._id}>v{b.version} · {KIND_LABEL[b.distribution.kind]} · {new Date(b._creationTime).toLocaleDateString()}</small>)}
        </div>
      )}
      {form ? <BuildForm gameId={game._id} platform={platform} dlcId={dlcId} first={!current} onDone={() => setForm(false)} /> : <button onClick={() => setForm(true)}>+ New version</button>}
    </div>
  );
}

function BuildForm({ gameId, platform, dlcId, first, onDone }: { gameId: string; platform: string; dlcId?: string; first: boolean; onDone(): void }) {
  const client = useBackend();
  const android = platform === "android";
  const [kind, setKind] = useState<"hosted" | "external">("hosted");
  const [version, setVersion] = useState("");
  const [launch, setLaunch] = useState("");
  const [candidates, setCandidates] = useState<string[]>([]);
  const [file, setFile] = useState<File | null>(null);
  const [storageKey, setStorageKey] = useState<string | null>(null);
  const [url, setUrl] = useState("");
  const [size, setSize] = useState("");
  const [install, setInstall] = useState("");
  const [autoInstall, setAutoInstall] = useState(false);
  const [sha, setSha] = useState("");
  const [hashing, setHashing] = useState(false);
  const [notes, setNotes] = useState("");
  const [pct, setPct] = useState<number | null>(null);
  const [err, setErr] = useState<string | null>(null);
  const [missing, setMissing] = useState<string[]>([]);
  const pick = async (f: File) => {
    const bad = checkUpload(f, buildRule(platform));
    setErr(bad);
    if (bad) return;
    setFile(f);
    setStorageKey(null);
    setSize(String(f.size));
    setSha("");
    if (android) setLaunch(f.name);
    setPct(0);
    try {
      const u = await uploadThrough(client, "storage.getBuildUploadUrl", { gameId, platform, version, contentType: f.type || "application/zip" }, f, setPct);
      setStorageKey(u.storageKey);
    } catch (e) {
      setErr(failureText(e, "Upload failed"));
      setPct(null);
      return;
    }
    setPct(100);
    if (!android && f.name.toLowerCase().endsWith(".zip")) {
      try {
        const entries = await readZipEntries(f);
        const total = installSizeOf(entries);
        if (total > 0) (setInstall(String(total)), setAutoInstall(true));
        const c = launchCandidates(entries, platform === "macos" ? "macos" : "windows");
        setCandidates(c);
        if (c.length) setLaunch((cur) => cur || c[0]);
      } catch (e) {
        setErr((e as Error).message);
      }
    }
    if (f.size <= CHECKSUM_LIMIT) {
      setHashing(true);
      try {
        setSha(await sha256Hex(f));
      } finally {
        setHashing(false);
      }
    }
  };
  const save = async () => {
    const dl = wholeBytes(size);
    const inst = wholeBytes(install) || dl;
    const miss = missingBuildItems({ version, launchPath: launch, sha256: sha, downloadSize: dl, kind, uploaded: !!storageKey, downloadUrl: url, android });
    setMissing(miss);
    if (miss.length) return;
    try {
      await client.mutation("games.addBuild", {
        gameId, dlcId, platform, version: version.trim(), distribution: kind === "hosted" ? { kind: "hosted", storageKey } : { kind: "external", downloadUrl: url.trim() },
        fileSize: dl, installSize: inst, sha256: sha.trim(), launchPath: android ? launch.trim() || file?.name || "app.apk" : launch.trim(), releaseNotes: notes,
      });
      onDone();
    } catch (e) {
      setErr(failureText(e, "Could not save the build"));
    }
  };
  return (
    <div className="col" data-testid="build-form">
      <div className="row">
        <label className="row"><input type="radio" checked={kind === "hosted"} onChange={() => setKind("hosted")} /> Upload to store</label>
        <label className="row"><input type="radio" checked={kind === "external"} onChange={() => setKind("external")} /> External download link</label>
      </div>
      <label className="col">Version *<input aria-label="Version" value={version} onChange={(e) => setVersion(e.target.value)} /></label>
      {!android && (
        <label className="col">Launch Path *
          <input aria-label="Launch Path" placeholder={platform === "macos" ? "Game.app" : "bin\\Game.exe"} value={launch} onChange={(e) => setLaunch(e.target.value)} />
          {candidates.length > 0 && <select aria-label="Detected launch candidates" value={launch} onChange={(e) => setLaunch(e.target.value)}>{candidates.map((c) => <option key={c} value={c}>{c}</option>)}</select>}
        </label>
      )}
      {kind === "hosted" ? (
        <label className="col">Build file
          <input type="file" aria-label="Build file" disabled={!version.trim()} accept={android ? ".apk" : ".zip,.gz,.tar,.7z,.dmg"} onChange={(e) => e.target.files?.[0] && void pick(e.target.files[0])} />
          {!version.trim() && <small className="muted">Enter the version above to enable file selection.</small>}
          {pct != null && <div className="progress"><div style={{ width: `${pct}%` }} /></div>}
        </label>
      ) : (
        <label className="col">Download URL *<input aria-label="Download URL" value={url} onChange={(e) => setUrl(e.target.value)} /></label>
      )}
      <label className="col">Download Size (bytes) *<input aria-label="Download Size (bytes)" value={size} readOnly={!!file} onChange={(e) => setSize(e.target.value)} /></label>
      <label className="col">Install Size (bytes)<input aria-label="Install Size (bytes)" value={install} onChange={(e) => (setInstall(e.target.value), setAutoInstall(false))} />{autoInstall && <small className="muted">Auto-detected from archive contents</small>}</label>
      <label className="col">SHA-256 *{hashing && " — computing…"}
        <input aria-label="SHA-256" value={sha} onChange={(e) => setSha(e.target.value.trim())} data-testid="sha256" />
        {file && file.size > CHECKSUM_LIMIT && <small className="muted">Files over {formatSize(CHECKSUM_LIMIT)} need a manually entered SHA-256.</small>}
      </label>
      <label className="col">Release Notes<textarea aria-label="Release Notes" value={notes} onChange={(e) => setNotes(e.target.value)} /></label>
      <small className="muted">Builds over 100 MB are best published with the separate build tool (delta patches).</small>
      {missing.length > 0 && <p className="error">Missing: {missing.join(", ")}</p>}
      {err && <p className="error">{err}</p>}
      <div className="row"><button onClick={onDone}>Cancel</button><button className="primary" onClick={() => void save()}>{first ? "Save build" : "Add version"}</button></div>
    </div>
  );
}
