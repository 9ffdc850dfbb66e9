// The machine's platform as the UI sees it and a game's support of it.
import { bool, opt, record, text } from "../backend/answers";
export type MachinePlatform = "windows" | "macos" | "other";

export function machinePlatform(ua = navigator.userAgent): MachinePlatform {
  const u = ua.toLowerCase();
  if (u.includes("win")) return "windows";
  if (u.includes("iphone") || u.includes("ipad")) return "other";
  if (u.includes("mac")) return "macos";
  return "other";
}

export interface Platforms {
  windows?: boolean;
  macos?: boolean;
  android?: boolean;
  ios?: boolean;
  androidUrl?: string;
  iosUrl?: string;
}
export const Platforms = record<Platforms>({ windows: opt(bool), macos: opt(bool), android: opt(bool), ios: opt(bool), androidUrl: opt(text), iosUrl: opt(text) });

export const supportsHere = (platforms: Platforms | undefined, p = machinePlatform()): boolean =>
  p !== "other" && !!platforms?.[p];

export const isMobileDevice = (ua = navigator.userAgent) =>
  /android|iphone|ipad|ipod|iemobile|blackberry|opera mini/i.test(ua);

export function deviceName(ua = navigator.userAgent): string {
  const u = ua.toLowerCase();
  if (/iphone|ipad|ipod/.test(u)) return "iOS";
  if (u.includes("android")) return "Android";
  if (u.includes("mac")) return "macOS";
  if (u.includes("win")) return "Windows";
  return "this device";
}
