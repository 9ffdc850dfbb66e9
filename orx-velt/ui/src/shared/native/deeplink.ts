// Page side of the shell's deep-link component (loaded on demand).
export const getCurrent = (invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>) =>
  invoke<string[] | null>("plugin:deep-link|get_current");
