// Application-wide effects: the theme, the toaster and the scroll state.
import { useEffect } from "react";
import { useLocation, useNavigationType } from "react-router-dom";
import { Toaster } from "sonner";
import { useThemeStore } from "../../stores/persisted";

export function ThemeApplier() {
  const theme = useThemeStore((s) => s.theme);
  useEffect(() => {
    const root = document.documentElement;
    if (theme !== "system") {
      root.classList.toggle("dark", theme === "dark");
      return;
    }
    const mq = window.matchMedia("(prefers-color-scheme: dark)");
    const apply = () => root.classList.toggle("dark", mq.matches);
    apply();
    mq.addEventListener("change", apply);
    return () => mq.removeEventListener("change", apply);
  }, [theme]);
  return null;
}

export function AppToaster() {
  const theme = useThemeStore((s) => s.theme);
  return <Toaster position="top-center" theme={theme} />;
}

export function ScrollWatcher() {
  const { pathname } = useLocation();
  const nav = useNavigationType();
  useEffect(() => {
    if (nav !== "POP") window.scrollTo(0, 0);
  }, [pathname]); // eslint-disable-line react-hooks/exhaustive-deps
  return null;
}
