// Keeps a render error inside the part that failed: without a boundary React
// unmounts the whole tree and the window goes blank (no header, navigation or
// text). The boundary shows what failed instead, as an alert, and the parts
// around it (header, navigation, footer) stay usable; the header and the
// footer have boundaries of their own. React writes the error
// to the console, which the desktop program copies into its log.
import { Component, type ReactNode } from "react";
import { Link, useLocation } from "react-router-dom";
import { Icon } from "../icons";

interface BoundaryProps {
  children: ReactNode;
  /** What stands in for the children once they threw; `retry` renders them again. */
  fallback(error: Error, retry: () => void): ReactNode;
  /** A change of this value after an error renders the children again. */
  resetKey?: unknown;
}

/** Catches the render errors of its children and shows `fallback` in their place. */
export class ErrorBoundary extends Component<BoundaryProps, { error: Error | null }> {
  state: { error: Error | null } = { error: null };

  static getDerivedStateFromError(e: unknown) {
    return { error: e instanceof Error ? e : new Error(String(e)) };
  }

  componentDidUpdate(prev: BoundaryProps) {
    if (this.state.error && prev.resetKey !== this.props.resetKey) this.retry();
  }

  private retry = () => this.setState({ error: null });

  render() {
    return this.state.error ? this.props.fallback(this.state.error, this.retry) : this.props.children;
  }
}

/** The page that failed: the error's message and a retry; `level` is its heading's level. */
export function PageError({ error, retry, level = 1 }: { error: Error; retry(): void; level?: 1 | 2 }) {
  const Heading = level === 1 ? "h1" : "h2";
  return (
    <div className="service-notice col" role="alert" data-testid="page-error">
      <Icon name="alert" size="2rem" />
      <Heading>This page could not be shown</Heading>
      <p>An error stopped it: {error.message || error.name}. The rest of the launcher works on; try again or open another page.</p>
      <button className="primary" onClick={retry}>Try again</button>
    </div>
  );
}

/**
 * The boundary of a route's page. After an error it renders its page again
 * on a new address, so leaving a page that failed shows the next one (the
 * pages are not mounted anew on other moves). `level` is the level of the
 * error's heading: 2 inside a frame that has its own first heading.
 */
export function PageBoundary({ children, level = 1 }: { children: ReactNode; level?: 1 | 2 }) {
  const { pathname } = useLocation();
  return (
    <ErrorBoundary resetKey={pathname} fallback={(error, retry) => <PageError error={error} retry={retry} level={level} />}>
      {children}
    </ErrorBoundary>
  );
}

/**
 * The boundary of a part of the window's frame (the header, the footer): one
 * that fails says so in its place, with a retry and, for the header, a link
 * home, while the page and the rest of the frame stand. It renders the part
 * again on a new address.
 */
export function FrameBoundary({ part, children }: { part: "header" | "footer"; children: ReactNode }) {
  const { pathname } = useLocation();
  const fallback = (error: Error, retry: () => void) => {
    const Tag = part;
    return (
      <Tag className={`${part} frame-error`}>
        <div className="row" role="alert" data-testid={`${part}-error`}>
          <Icon name="alert" />
          <span>The {part} could not be shown: {error.message || error.name}.</span>
          <button onClick={retry}>Try again</button>
          {part === "header" && <Link to="/">Home</Link>}
        </div>
      </Tag>
    );
  };
  return (
    <ErrorBoundary resetKey={pathname} fallback={fallback}>
      {children}
    </ErrorBoundary>
  );
}

/**
 * The boundary of a notice over the page (a toast, the floating chat): one
 * that fails is dropped until the next address, and the window stands
 * (React writes the error to the console, which the desktop program logs).
 */
export function NoticeBoundary({ children }: { children: ReactNode }) {
  const { pathname } = useLocation();
  return (
    <ErrorBoundary resetKey={pathname} fallback={() => null}>
      {children}
    </ErrorBoundary>
  );
}

/** What stands in the window when a part outside every other boundary failed: the error and a reload. */
export function WindowError({ error }: { error: Error }) {
  return (
    <div className="service-notice col" role="alert" data-testid="window-error">
      <Icon name="alert" size="2rem" />
      <h1>The launcher could not be shown</h1>
      <p>An error stopped it: {error.message || error.name}.</p>
      <button className="primary" onClick={() => window.location.reload()}>Reload</button>
    </div>
  );
}
