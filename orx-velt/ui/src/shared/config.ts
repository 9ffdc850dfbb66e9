// Deployment settings of the UI. Values come from build-time variables
// (VITE_ORX_*) and may be replaced at run time by a `window.__ORX_CONFIG__`
// object that the host page defines before the main script runs. Secrets
// (API key, RPC access token, marketplace token) are never written into the sources.
export interface UiConfig {
  environment: "local" | "DEV" | "STG" | "PROD";
  backendUrl: string; // realtime/query address of the hosted backend
  backendPollMs: number; // live queries are re-read over HTTP at this interval (milliseconds)
  authBase: string; // HTTP-actions address (auth service), no trailing slash
  assetBase: string; // asset store, no trailing slash
  apiUrl: string; // backend HTTP API base, ends in /api
  apiKey: string; // backend HTTP API key (secret)
  rpcUrl: string; // EVM JSON-RPC endpoint (carries its access token)
  blockExplorerUrl: string;
  communityUrl: string;
  marketplaceUrl: string;
  marketApiUrl: string; // marketplace REST API base, no trailing slash
  marketToken: string; // marketplace REST API token (secret)
  authSiteUrl: string; // auth site holding the legal pages
  supportEmail: string;
  tournamentUrl: string;
  launcherUrl: string; // hosted launcher page, path ends in /launcher
  termsUrl: string;
  walletExtensionId: string;
  walletExtensionUrl: string;
  ormixTokenAddress: string;
  polygonContractAddress: string;
  nftAuctionAddress: string;
  playSwitchAddress: string; // play-switch registry
  productName: string;
  legalNotice: string;
  /** The launcher's update endpoint ("{{target}}", "{{arch}}" and "{{current_version}}" are filled in); none: no update check. */
  updaterUrl: string;
  /** Where this deployment's settings are kept, shown when a service address is missing (the desktop program sets it). */
  settingsFile?: string;
}

export const DEFAULT_POLL_MS = 3000;
/** A poll interval setting as a number of milliseconds: a positive whole number (text or number), else the default. */
export function pollInterval(setting: unknown): number {
  const n = typeof setting === "string" && setting.trim() !== "" ? Number(setting) : setting;
  return typeof n === "number" && Number.isInteger(n) && n > 0 ? n : DEFAULT_POLL_MS;
}

/** The settings of a build from its VITE_ORX_* variables (the build's own, or those a build tool read). */
export function configFromEnv(env: Record<string, string | undefined>): UiConfig {
  const v = (k: string, d = ""): string => env[`VITE_ORX_${k}`] ?? d;
  return {
    environment: "DEV",
    backendUrl: v("BACKEND_URL"),
    backendPollMs: pollInterval(v("BACKEND_POLL_MS")),
    authBase: v("AUTH_BASE").replace(/\/$/, ""),
    assetBase: v("ASSET_BASE").replace(/\/$/, ""),
    apiUrl: v("API_URL"),
    apiKey: v("API_KEY"),
    rpcUrl: v("RPC_URL"),
    blockExplorerUrl: v("EXPLORER_URL", "https://amoy.polygonscan.com"),
    communityUrl: v("COMMUNITY_URL", "https://vexhall.com"),
    marketplaceUrl: v("MARKETPLACE_URL", "https://market.ormix.io"),
    marketApiUrl: v("MARKET_API_URL").replace(/\/$/, ""),
    marketToken: v("MARKET_TOKEN"),
    authSiteUrl: v("AUTH_SITE_URL", "https://auth.ormix.io").replace(/\/$/, ""),
    supportEmail: v("SUPPORT_EMAIL", "support@ormix.io"),
    tournamentUrl: v("TOURNAMENT_URL", "https://tournament.ormix.io"),
    launcherUrl: v("LAUNCHER_URL", "https://ormix.io/launcher"),
    termsUrl: v("TERMS_URL", "https://ormix.io/terms"),
    walletExtensionId: v("WALLET_EXTENSION_ID"),
    walletExtensionUrl: v("WALLET_EXTENSION_URL", "https://chromewebstore.google.com/detail/"),
    ormixTokenAddress: v("ORMIX_TOKEN", "0x0000000000000000000000000000000000000000"),
    nftAuctionAddress: v("NFT_AUCTION", "0x0000000000000000000000000000000000000000"),
    playSwitchAddress: v("PLAY_SWITCH", "0x0000000000000000000000000000000000000000"),
    polygonContractAddress: v("POL_ADDRESS", "0x0000000000000000000000000000000000001010"),
    productName: v("PRODUCT_NAME", "Ormix"),
    legalNotice: v("LEGAL_NOTICE", "© Ormix. All rights reserved."),
    updaterUrl: v("UPDATER_URL"),
  };
}

/**
 * The addresses the desktop program's own HTTP client must reach for these
 * settings (the token exchange on the auth base, and the backend's
 * addresses), as scope patterns "https://HOST[:PORT]/**". The production
 * build writes them to "deployment.json", from which the desktop program
 * takes its HTTP scope, so the settings are the one source of both. Only
 * https addresses are admitted.
 */
export function nativeHttpScope(c: Pick<UiConfig, "authBase" | "apiUrl" | "backendUrl">): string[] {
  const out: string[] = [];
  for (const a of [c.authBase, c.apiUrl, c.backendUrl]) {
    let u: URL;
    try {
      u = new URL(a);
    } catch {
      continue;
    }
    const p = `https://${u.host}/**`;
    if (u.protocol === "https:" && u.host && !u.username && !out.includes(p)) out.push(p);
  }
  return out;
}

/**
 * The origins of the legal pages (privacy policy, terms) that the Privacy
 * and Terms dialogs show in a frame: the origin of the auth site, when it is
 * an https address without user parts. The production build writes them to
 * "deployment.json", from which the desktop program allows exactly these
 * origins as frame sources.
 */
export function legalPageOrigins(c: Pick<UiConfig, "authSiteUrl">): string[] {
  let u: URL;
  try {
    u = new URL(c.authSiteUrl);
  } catch {
    return [];
  }
  return u.protocol === "https:" && u.host && !u.username && !u.password ? [u.origin] : [];
}

const buildEnv = (import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {};
const defaults = configFromEnv(buildEnv);

const runtime: Partial<UiConfig> = (globalThis as { __ORX_CONFIG__?: Partial<UiConfig> }).__ORX_CONFIG__ ?? {};
export const config: UiConfig = {
  ...defaults,
  ...runtime,
  backendPollMs: "backendPollMs" in runtime ? pollInterval(runtime.backendPollMs) : defaults.backendPollMs,
};

/** The heading of every screen that needs a service whose address this deployment lacks. */
export const NO_SERVICE = "No service address is set";

/**
 * Where the missing addresses are set, for the running deployment, in its
 * parts: the text before the settings file, the file (when the host names
 * one; a screen sets it apart so that the long path can wrap) and the text after it.
 */
export function serviceSettingsHintParts(c: Pick<UiConfig, "settingsFile"> = config): { before: string; file?: string; after: string } {
  if (c.settingsFile)
    return { before: 'Set "backendUrl" and "authBase" in ', file: c.settingsFile, after: " (or the variables ORX_BACKEND_URL and ORX_AUTH_BASE) and start the launcher again." };
  return { before: "Set VITE_ORX_BACKEND_URL and VITE_ORX_AUTH_BASE when building the UI, or backendUrl and authBase in window.__ORX_CONFIG__ of the page.", after: "" };
}

/** Where the missing addresses are set, in words, for the running deployment. */
export function serviceSettingsHint(c: Pick<UiConfig, "settingsFile"> = config): string {
  const p = serviceSettingsHintParts(c);
  return p.before + (p.file ?? "") + p.after;
}

export const chain = {
  chainName: config.environment === "PROD" ? "Polygon Mainnet" : "Polygon Amoy Testnet",
  polygonChainId: config.environment === "PROD" ? "137" : "80002",
  polygonChainIdHex: config.environment === "PROD" ? "0x89" : "0x13882",
  displayName: config.environment === "STG" || config.environment === "PROD" ? "Polygon Mainnet" : "Polygon Aomy",
};

export const assetUrl = (key?: string | null): string | undefined =>
  key ? (/^https?:/.test(key) ? key : `${config.assetBase}/${key}`) : undefined;
