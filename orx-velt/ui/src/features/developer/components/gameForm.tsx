// The game form of the developer area: the listing of a new game or of a
// draft, with validation, slug proposal and the payload rules.
import { useState } from "react";
import { useForm } from "react-hook-form";
import { zodResolver } from "@hookform/resolvers/zod";
import { z } from "zod";
import { useBackend } from "../../../shared/backend/react";
import { failureText } from "../../../shared/backend/client";
import { dollarsToCents, titleSlug } from "../../../shared/lib/rules";
import { GENRES } from "../../storefront/components/browseFilters";
import { ErrorText } from "../../../shared/components/ui";

const PLATFORM_KEYS = ["windows", "macos", "android", "ios"] as const;
type PKey = (typeof PLATFORM_KEYS)[number];
const REQ_FIELDS = ["os", "processor", "memory", "graphics", "storage", "additionalNotes"] as const;
type Req = Record<(typeof REQ_FIELDS)[number], string>;
const emptyReq = (): Req => ({ os: "", processor: "", memory: "", graphics: "", storage: "", additionalNotes: "" });

const schema = z
  .object({
    title: z.string().trim().min(1, "Required"),
    slug: z.string().trim().min(1, "Required").regex(/^[a-z0-9-]+$/, "Lowercase letters, numbers, and hyphens only"),
    shortDescription: z.string().trim().min(1, "Required"),
    description: z.string().trim().min(1, "Required"),
    developer: z.string().trim().min(1, "Required"),
    publisher: z.string().trim().min(1, "Required"),
    genres: z.array(z.string()),
    tags: z.string(),
    contentRating: z.string(),
    audioLanguages: z.string(),
    textLanguages: z.string(),
    copyright: z.string(),
    releaseStatus: z.enum(["released", "upcoming"]),
    releaseDate: z.string(),
    earlyAccess: z.boolean(),
    priceInput: z.string().trim().min(1, "Required"),
    originalPriceInput: z.string(),
    ormixPriceInput: z.string(),
    platforms: z.object({ windows: z.boolean(), macos: z.boolean(), android: z.boolean(), ios: z.boolean(), androidUrl: z.string(), iosUrl: z.string() }),
    sysReq: z.record(z.object({ minimum: z.record(z.string()), recommended: z.record(z.string()) })),
    websiteUrl: z.string(),
    supportUrl: z.string(),
    communityId: z.string(),
  })
  .refine((v) => PLATFORM_KEYS.some((k) => v.platforms[k]), { message: "At least one platform must be selected", path: ["platforms"] });
export type GameFormValues = z.infer<typeof schema>;

export interface GameRecord {
  _id?: string; title?: string; slug?: string; shortDescription?: string; description?: string; developer?: string; publisher?: string; genres?: string[]; tags?: string[];
  contentRating?: string; languages?: { audio?: string[]; text?: string[] }; copyright?: string; releaseStatus?: "released" | "upcoming"; releaseDate?: string; earlyAccess?: boolean;
  price?: number; originalPrice?: number; ormixPrice?: number; platforms?: Partial<Record<PKey, boolean>> & { androidUrl?: string; iosUrl?: string };
  systemRequirements?: Partial<Record<string, { minimum?: Partial<Req>; recommended?: Partial<Req> }>>; websiteUrl?: string; supportUrl?: string; communityId?: string;
}

const list = (s: string) => s.split(",").map((x) => x.trim()).filter(Boolean);
const cents = (c?: number) => (c == null ? "" : (c / 100).toFixed(2));

export function defaultsFor(g?: GameRecord): GameFormValues {
  const sr = (k: string) => ({ minimum: { ...emptyReq(), ...(g?.systemRequirements?.[k]?.minimum ?? {}) }, recommended: { ...emptyReq(), ...(g?.systemRequirements?.[k]?.recommended ?? {}) } });
  return {
    title: g?.title ?? "", slug: g?.slug ?? "", shortDescription: g?.shortDescription ?? "", description: g?.description ?? "", developer: g?.developer ?? "", publisher: g?.publisher ?? "",
    genres: g?.genres ?? [], tags: (g?.tags ?? []).join(", "), contentRating: g?.contentRating ?? "", audioLanguages: (g?.languages?.audio ?? []).join(", "), textLanguages: (g?.languages?.text ?? []).join(", "),
    copyright: g?.copyright ?? "", releaseStatus: g?.releaseStatus ?? "released", releaseDate: g?.releaseDate ?? "", earlyAccess: g?.earlyAccess ?? false,
    priceInput: g ? cents(g.price ?? 0) : "0", originalPriceInput: cents(g?.originalPrice), ormixPriceInput: g?.ormixPrice != null ? String(g.ormixPrice) : "",
    platforms: { windows: !!g?.platforms?.windows, macos: !!g?.platforms?.macos, android: !!g?.platforms?.android, ios: !!g?.platforms?.ios, androidUrl: g?.platforms?.androidUrl ?? "", iosUrl: g?.platforms?.iosUrl ?? "" },
    sysReq: Object.fromEntries(PLATFORM_KEYS.map((k) => [k, sr(k)])), websiteUrl: g?.websiteUrl ?? "", supportUrl: g?.supportUrl ?? "", communityId: g?.communityId ?? "",
  };
}

/** The backend payload of the form values. */
export function gamePayload(v: GameFormValues): Record<string, unknown> {
  const opt = (k: string, s: string) => (s.trim() ? { [k]: s.trim() } : {});
  const audio = list(v.audioLanguages);
  const text = list(v.textLanguages);
  const ormix = v.ormixPriceInput.trim() === "" ? NaN : Number(v.ormixPriceInput);
  const selected = PLATFORM_KEYS.filter((k) => v.platforms[k]);
  const clean = (r: Record<string, string>) => Object.fromEntries(Object.entries(r).filter(([k, x]) => !(k === "additionalNotes" && !x.trim())).map(([k, x]) => [k, x.trim()]));
  const sys: Record<string, unknown> = {};
  for (const k of selected) {
    const r = v.sysReq[k];
    if (!r || !(r.minimum.os?.trim() || r.minimum.processor?.trim())) continue;
    sys[k] = { minimum: clean(r.minimum), ...(r.recommended.os?.trim() ? { recommended: clean(r.recommended) } : {}) };
  }
  return {
    title: v.title.trim(), slug: v.slug.trim(), shortDescription: v.shortDescription.trim(), description: v.description.trim(), developer: v.developer.trim(), publisher: v.publisher.trim(),
    genres: v.genres, tags: list(v.tags), ...opt("contentRating", v.contentRating), ...(audio.length || text.length ? { languages: { audio, text } } : {}), ...opt("copyright", v.copyright),
    releaseStatus: v.releaseStatus, ...opt("releaseDate", v.releaseDate), earlyAccess: v.earlyAccess,
    price: dollarsToCents(v.priceInput), ...(v.originalPriceInput.trim() ? { originalPrice: dollarsToCents(v.originalPriceInput) } : {}),
    ...(Number.isFinite(ormix) && ormix >= 0 ? { ormixPrice: ormix } : {}),
    platforms: { windows: v.platforms.windows, macos: v.platforms.macos, android: v.platforms.android, ios: v.platforms.ios, ...opt("androidUrl", v.platforms.androidUrl), ...opt("iosUrl", v.platforms.iosUrl) },
    ...(selected.length ? { systemRequirements: sys } : {}),
    ...opt("websiteUrl", v.websiteUrl), ...opt("supportUrl", v.supportUrl), ...opt("communityId", v.communityId),
  };
}

export function GameForm({ game, onSaved, onCancel }: { game?: GameRecord & { _id: string }; onSaved(id: string): void; onCancel(): void }) {
  const client = useBackend();
  const f = useForm<GameFormValues>({ resolver: zodResolver(schema), defaultValues: defaultsFor(game) });
  const [slugEdited, setSlugEdited] = useState(!!game);
  const [open, setOpen] = useState<string | null>(null);
  const [fail, setFail] = useState<string | null>(null);
  const err = f.formState.errors;
  const v = f.watch();
  const txt = (name: keyof GameFormValues, label: string, area = false) => (
    <label className="col" style={{ gap: ".2rem" }}>
      {label}
      {area ? <textarea aria-label={label} {...f.register(name)} /> : <input aria-label={label} {...f.register(name, name === "title" ? { onChange: (e) => !slugEdited && f.setValue("slug", titleSlug(e.target.value)) } : name === "slug" ? { onChange: () => setSlugEdited(true) } : {})} />}
      {err[name] && <ErrorText as="small">{String(err[name]?.message)}</ErrorText>}
    </label>
  );
  const submit = f.handleSubmit(async (vals) => {
    setFail(null);
    try {
      const p = gamePayload(vals);
      if (game) {
        await client.mutation("games.updateGame", { gameId: game._id, ...p });
        onSaved(game._id);
      } else onSaved(await client.mutation<string>("games.createGame", p));
    } catch (e) {
      setFail(failureText(e, "Something went wrong. Please try again."));
    }
  });
  const mobile = (k: string) => k === "android" || k === "ios";
  return (
    <form className="col" onSubmit={submit} data-testid="game-form">
      <h3>Basic Information</h3>
      {txt("title", "Title")}
      {txt("slug", "Slug")}
      {txt("shortDescription", "Short Description")}
      {txt("description", "Description", true)}
      {txt("developer", "Developer")}
      {txt("publisher", "Publisher")}
      <h3>Classification</h3>
      <span>{v.genres.length} selected</span>
      <div className="row">
        {GENRES.map((g) => (
          <button type="button" key={g} className={v.genres.includes(g) ? "chip primary" : "chip"} onClick={() => f.setValue("genres", v.genres.includes(g) ? v.genres.filter((x) => x !== g) : [...v.genres, g])}>{g}</button>
        ))}
      </div>
      {txt("tags", "Tags")}
      {txt("audioLanguages", "Audio Languages")}
      {txt("textLanguages", "Text Languages")}
      <label className="col">Release Status
        <select aria-label="Release Status" {...f.register("releaseStatus")}><option value="released">Released</option><option value="upcoming">Upcoming</option></select>
      </label>
      <label className="col">Content Rating
        <select aria-label="Content Rating" {...f.register("contentRating")}><option value="" />{["NR", "3", "7", "12", "16", "18"].map((r) => <option key={r} value={r}>{r}</option>)}</select>
      </label>
      <label className="col">{v.releaseStatus === "upcoming" ? "Planned Release Date" : "Release Date"}
        <input type="date" aria-label="Release Date" {...f.register("releaseDate")} />
        {v.releaseStatus === "upcoming" && <small className="muted">Leave blank to show “Coming Soon”.</small>}
      </label>
      <label className="row"><input type="checkbox" {...f.register("earlyAccess")} /> Early Access</label>
      <h3>Pricing</h3>
      <small className="muted">Enter 0 for a free game.</small>
      {txt("priceInput", "Price")}
      {txt("originalPriceInput", "Original Price")}
      {txt("ormixPriceInput", "ORMIX Price")}
      <small className="muted">On-chain token price. Leave blank to sell in USD only.</small>
      <h3>Platforms</h3>
      <div className="row">
        {PLATFORM_KEYS.map((k) => <label key={k} className="row"><input type="checkbox" aria-label={k} {...f.register(`platforms.${k}` as const)} /> {{ windows: "Windows", macos: "macOS", android: "Android", ios: "iOS" }[k]}</label>)}
      </div>
      {err.platforms && <ErrorText as="small">{String(err.platforms.message ?? err.platforms.root?.message ?? "At least one platform must be selected")}</ErrorText>}
      {v.platforms.android && <input aria-label="Google Play link" placeholder="Google Play link" {...f.register("platforms.androidUrl")} />}
      {v.platforms.ios && <input aria-label="App Store link" placeholder="App Store link" {...f.register("platforms.iosUrl")} />}
      <h3>System Requirements</h3>
      <small className="muted">Minimum is required; recommended is optional. Click a platform to expand.</small>
      {PLATFORM_KEYS.filter((k) => v.platforms[k]).map((k) => (
        <div key={k} className="card col">
          <button type="button" className="ghost" onClick={() => setOpen(open === k ? null : k)}>{k}</button>
          {open === k && (["minimum", "recommended"] as const).map((lvl) => (
            <div key={lvl} className="col">
              <strong>{lvl}</strong>
              {REQ_FIELDS.map((fld) => {
                const label = mobile(k) ? ({ os: "OS Version", processor: "Chipset", graphics: "GPU" } as Record<string, string>)[fld] ?? fld : fld;
                return <input key={fld} aria-label={`${k} ${lvl} ${label}`} placeholder={label} {...f.register(`sysReq.${k}.${lvl}.${fld}` as const)} />;
              })}
            </div>
          ))}
        </div>
      ))}
      <h3>Links</h3>
      {txt("websiteUrl", "Website")}
      {txt("supportUrl", "Support")}
      {txt("communityId", "Community ID")}
      <h3>Legal</h3>
      {txt("copyright", "Copyright")}
      {fail && <ErrorText as="div" box>{fail}</ErrorText>}
      <div className="row">
        <button type="button" onClick={onCancel}>Cancel</button>
        <button className="primary" type="submit" disabled={f.formState.isSubmitting}>{f.formState.isSubmitting ? "Saving…" : game ? "Save Changes" : "Create Listing"}</button>
      </div>
    </form>
  );
}
