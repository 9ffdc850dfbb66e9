// The install, open-the-launcher, device-not-supported and mobile QR
// dialogs.
import { useEffect, useState } from "react";
import QRCode from "qrcode";
import { assetUrl, config } from "../../../shared/config";
import { appDataDir, invoke, openExternal, pickDirectory } from "../../../shared/native/bridge";
import { formatSize } from "../../../shared/lib/format";
import { deviceName, isMobileDevice, type Platforms } from "../../../shared/lib/platform";
import { useModalStore, type ModalParams } from "../../../shared/stores/modal";
import { useInstallStore } from "../../../shared/stores/persisted";
import { ErrorText, Modal } from "../../../shared/components/ui";
import { Icon } from "../../../shared/components/icons";

export function InstallGameDialog({ params }: { params: ModalParams }) {
  const close = useModalStore((s) => s.close);
  const stored = useInstallStore((s) => s.defaultInstallRoot);
  const [root, setRoot] = useState<string | null>(stored);
  const [free, setFree] = useState<number | null>(null);
  // The folder looked up (none stored) and the folder whose free space is known: the keys typed while the dialog opened wait for both.
  const [rootLooked, setRootLooked] = useState(!!stored);
  const [measured, setMeasured] = useState<string | null>(null);
  useEffect(() => {
    if (!root) appDataDir().then((p) => setRoot(p), () => {}).finally(() => setRootLooked(true));
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    setFree(null);
    if (!root) return;
    invoke<unknown>("available_disk_space", { path: root }).then((v) => setFree(typeof v === "number" ? v : null), () => setFree(null)).finally(() => setMeasured(root));
  }, [root]);
  const short = free != null && free < params.installSize;
  return (
    <Modal label="Install game" ready={rootLooked && (!root || measured === root)}>
      <div className="row">
        {params.thumbnailUrl ? <img src={assetUrl(params.thumbnailUrl)} width={64} height={85} className="cover" style={{ width: 64 }} alt="" /> : <span className="avatar"><Icon name="gamepad" /></span>}
        <h2>{params.title || "This game"}</h2>
      </div>
      <div className="row">
        <div className="card"><small>Download</small><div>{formatSize(params.downloadSize)}</div></div>
        <div className={`card ${short ? "error" : ""}`}><small>Space required</small><div>{formatSize(params.installSize)}</div></div>
      </div>
      <div className="row">
        <input readOnly aria-label="Install location" value={root ?? "Resolving…"} style={{ flex: 1 }} />
        <button onClick={() => pickDirectory(root).then((p) => typeof p === "string" && setRoot(p), () => {})}>Browse</button>
      </div>
      <small className="muted">Installs to games/{params.slug || "this-game"}</small>
      {free != null && <small className={short ? "error" : "muted"}>{formatSize(free)} free</small>}
      {short && <ErrorText>Not enough free space on this drive. Choose another location.</ErrorText>}
      <div className="row">
        <button onClick={close}>Cancel</button>
        <button
          className="primary"
          disabled={!root || short}
          onClick={() => {
            useInstallStore.getState().setDefaultInstallRoot(root);
            params.onConfirm?.(root);
            close();
          }}
        >
          Install
        </button>
      </div>
    </Modal>
  );
}

export function OpenLauncherDialog() {
  const close = useModalStore((s) => s.close);
  if (isMobileDevice())
    return (
      <Modal label="Desktop only">
        <h2>Desktop only</h2>
        <p>Games run only on a Mac or Windows computer.</p>
        <button className="primary" onClick={close}>Got it</button>
      </Modal>
    );
  const os = /mac/i.test(navigator.userAgent) ? "mac" : "windows";
  return (
    <Modal label="Launch the game">
      <h2>Launch the game</h2>
      <p>Open the game in your launcher. Don’t have it yet? Install the launcher and we’ll set everything up.</p>
      <div className="row">
        <button className="primary" onClick={() => (location.href = "ormix://launch" + "?return=" + encodeURIComponent(location.origin))}>Open launcher</button>
        <button onClick={() => window.open(`${config.launcherUrl}/download/${os}`, "_blank", "noopener,noreferrer")}>Install launcher</button>
      </div>
    </Modal>
  );
}

export function DeviceNotSupportedDialog({ params }: { params: ModalParams }) {
  const close = useModalStore((s) => s.close);
  const p = (params.platforms ?? {}) as Platforms;
  const list: [string, boolean, string | undefined][] = [
    ["Windows", !!p.windows, undefined],
    ["macOS", !!p.macos, undefined],
    ["Android", !!p.android || !!p.androidUrl, p.androidUrl],
    ["iOS", !!p.ios || !!p.iosUrl, p.iosUrl],
  ];
  const any = list.some((l) => l[1]);
  return (
    <Modal label="Device not supported">
      <h2>Device not supported</h2>
      <p>
        This game isn’t available on {deviceName()}
        {any ? ". Play it on one of the supported platforms below." : " yet. Check back soon — more platforms are on the way."}
      </p>
      {any && <strong>Available on</strong>}
      {list.filter((l) => l[1]).map(([name, , url]) =>
        url ? <button key={name} onClick={() => openExternal(url)}>{name}</button> : <span key={name} className="chip">{name}</span>,
      )}
      <button className="primary" onClick={close}>Got it</button>
      <small className="muted">Switch to a supported device to start playing.</small>
    </Modal>
  );
}

export function MobileQrDialog({ params }: { params: ModalParams }) {
  const close = useModalStore((s) => s.close);
  const [src, setSrc] = useState<string>("");
  useEffect(() => {
    QRCode.toDataURL(params.url, { margin: 0, width: 208 }).then(setSrc, () => setSrc(""));
  }, [params.url]);
  return (
    <Modal label="Continue on your phone">
      <h2>{params.label || "Continue on your phone"}</h2>
      <p>Scan this code with your phone’s camera to open {params.label || "the link"} on your mobile device.</p>
      {src && <img src={src} width={208} height={208} alt="QR code" />}
      <button className="primary" onClick={close}>Done</button>
      <small className="muted">Point your phone’s camera at the code above.</small>
    </Modal>
  );
}
