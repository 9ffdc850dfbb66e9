// Game display pieces: platform icons, prices, the wishlist heart, the game
// card, the carousel, lazy sections and skeleton cards.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { Link } from "react-router-dom";
import { assetUrl } from "../../../shared/config";
import { formatPrice } from "../../../shared/lib/format";
import type { Platforms } from "../../../shared/lib/platform";
import { priceLine, type GameSummary } from "../rules";
import { useWishlist } from "../hooks";
import { Icon, type IconName } from "../../../shared/components/icons";
import { ErrorText } from "../../../shared/components/ui";

const PLATFORM_LABELS: [keyof Platforms, string, IconName][] = [["windows", "Windows", "windows"], ["macos", "macOS", "monitor"], ["android", "Android", "phone"], ["ios", "iOS", "phone"]];

export function PlatformIcons({ platforms }: { platforms?: Platforms }) {
  const p = platforms ?? {};
  const shown = PLATFORM_LABELS.filter(([k]) => (k === "android" ? p.android || p.androidUrl : k === "ios" ? p.ios || p.iosUrl : p[k]));
  return (
    <span className="row" style={{ gap: ".25rem" }}>
      {shown.map(([k, label, icon]) => (
        <span key={k} role="img" title={label} aria-label={label}><Icon name={icon} /></span>
      ))}
    </span>
  );
}

export function PriceText({ game, free = "Free", minus }: { game: GameSummary; free?: string; minus?: boolean }) {
  const l = priceLine(game);
  switch (l.kind) {
    case "comingSoon":
      return <span>Coming Soon</span>;
    case "free":
      return <span>{free}</span>;
    case "sale":
      return (
        <span className="row" style={{ gap: ".3rem" }}>
          <span className="badge">{minus ? `-${l.discount}%` : `${l.discount}% Off`}</span>
          <span className="strike">{formatPrice(l.original)}</span>
          <span>{formatPrice(l.price)}</span>
        </span>
      );
    case "price":
      return <span>{formatPrice(l.price)}</span>;
  }
}

export function WishlistHeart({ gameId }: { gameId: string }) {
  const w = useWishlist();
  if (!w.isSignedIn) return null;
  const on = w.isWishlisted(gameId);
  const failed = w.failure(gameId);
  return (
    <>
    <button
      className="heart"
      aria-pressed={on}
      aria-label={on ? "Remove from wishlist" : "Add to wishlist"}
      onClick={(e) => {
        e.preventDefault();
        e.stopPropagation();
        void w.toggle(gameId);
      }}
    >
      {on ? "♥" : "♡"}
    </button>
    {failed && <ErrorText as="small">{failed}</ErrorText>}
    </>
  );
}

export function GameCard({ game, showDescription }: { game: GameSummary; showDescription?: boolean }) {
  return (
    <Link to={`/games/${game.slug}`} className="game-card" data-testid="game-card">
      <img className="cover" src={assetUrl(game.thumbnailUrl)} alt={game.title} loading="lazy" />
      <WishlistHeart gameId={game._id} />
      <PlatformIcons platforms={game.platforms} />
      <small className="muted">{(game.genres ?? []).slice(0, 2).join(" · ")}</small>
      <strong>{game.title}</strong>
      <PriceText game={game} />
      {showDescription && game.shortDescription && <small className="muted">{game.shortDescription}</small>}
    </Link>
  );
}

export type Visible = Partial<Record<"base" | "sm" | "md" | "lg" | "xl" | "2xl", number>>;
const BREAKPOINTS: [keyof Visible, number][] = [["2xl", 1536], ["xl", 1280], ["lg", 1024], ["md", 768], ["sm", 640]];
export const DEFAULT_VISIBLE: Visible = { base: 1.25, sm: 2, md: 3, lg: 4, xl: 5 };

export function visibleFor(v: Visible, width: number): number {
  for (const [k, min] of BREAKPOINTS) if (width >= min && v[k] != null) return v[k]!;
  return v.base ?? 1;
}

export function Carousel<T>({ items, render, itemKey, visible = DEFAULT_VISIBLE, gap = 16, title, action, testId }: { items: T[]; render(item: T, i: number): ReactNode; itemKey(item: T): string; visible?: Visible; gap?: number; title?: ReactNode; action?: ReactNode; testId?: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  const [vis, setVis] = useState(visibleFor(visible, typeof window === "undefined" ? 1280 : window.innerWidth));
  const [pos, setPos] = useState({ start: true, end: false });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => {
      setWidth(el.clientWidth);
      setVis(visibleFor(visible, window.innerWidth));
    };
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    window.addEventListener("resize", measure);
    return () => (ro.disconnect(), window.removeEventListener("resize", measure));
  }, [JSON.stringify(visible)]); // eslint-disable-line react-hooks/exhaustive-deps
  const card = width > 0 ? (width - gap * (vis - 1)) / vis : 200;
  const update = () => {
    const el = ref.current;
    if (el) setPos({ start: el.scrollLeft <= 1, end: el.scrollLeft + el.clientWidth >= el.scrollWidth - 1 });
  };
  useEffect(update, [items.length, width]);
  const step = (card + gap) * Math.max(1, Math.floor(vis));
  return (
    <section className="section" data-testid={testId}>
      <div className="row" style={{ justifyContent: "space-between" }}>
        {title && <h2>{title}</h2>}
        <div className="row">
          {action}
          <button aria-label="Previous" disabled={pos.start} onClick={() => ref.current?.scrollBy({ left: -step })}>‹</button>
          <button aria-label="Next" disabled={pos.end} onClick={() => ref.current?.scrollBy({ left: step })}>›</button>
        </div>
      </div>
      <div className="carousel" ref={ref} style={{ gap }} onScroll={update}>
        {items.map((it, i) => (
          <div key={itemKey(it)} style={{ width: card }}>{render(it, i)}</div>
        ))}
      </div>
    </section>
  );
}

export function LazySection({ children, placeholder, rootMargin = "300px", minHeight = 320 }: { children: ReactNode; placeholder?: ReactNode; rootMargin?: string; minHeight?: number }) {
  const ref = useRef<HTMLDivElement>(null);
  const [shown, setShown] = useState(typeof IntersectionObserver === "undefined");
  useEffect(() => {
    if (shown || !ref.current) return;
    const io = new IntersectionObserver(([e]) => e.isIntersecting && (setShown(true), io.disconnect()), { rootMargin });
    io.observe(ref.current);
    return () => io.disconnect();
  }, [shown, rootMargin]);
  if (shown) return <>{children}</>;
  return <div ref={ref} style={{ minHeight }}>{placeholder}</div>;
}

export const SkeletonCards = ({ n }: { n: number }) => (
  <div className="grid">
    {Array.from({ length: n }, (_, i) => <div key={i} className="skeleton cover" />)}
  </div>
);
