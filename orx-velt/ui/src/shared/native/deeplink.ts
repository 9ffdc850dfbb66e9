// Page side of the shell's deep-link component (loaded on demand).
import type { PluginCommand } from "./commands";
export const getCurrent = (invoke: <T>(cmd: PluginCommand, args?: Record<string, unknown>) => Promise<T>) =>
  invoke<string[] | null>("plugin:deep-link|get_current");
