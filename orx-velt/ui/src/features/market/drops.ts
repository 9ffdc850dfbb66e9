// The drop catalogue built into the UI: three projects; the first (the land
// project) reads its collections from the marketplace API, the other two
// carry their collections here.
export interface DropCollection {
  nftCA: string; name: string; description: string; price: number; soldAmount: number; totalAmount: number;
  imageUrl: string; animationUrl: string | null; attributes: { trait_type: string; value: string }[]; nfts: { tokenId: string; name: string }[];
}
export interface DropProject {
  id: number; path: string; onSale: boolean; projectName: string; collectionCount: number; coverImageUrl: string; coverAnimation: string | null;
  tags: string[]; priceRange: string; salePeriod: string; about: string; collections: DropCollection[];
}

const collection = (project: number, i: number, name: string, price: number, total: number, sold: number, element: string): DropCollection => ({
  nftCA: `0x${(0xd000 + project * 0x100 + i).toString(16).padStart(40, "0")}`,
  name,
  description: `${name}: a limited series of ${total} collectible items.`,
  price,
  soldAmount: sold,
  totalAmount: total,
  imageUrl: `/assets/drops/${project}-${i}.svg`,
  animationUrl: null,
  attributes: [{ trait_type: "Element", value: element }, { trait_type: "Series", value: String(project) }],
  nfts: Array.from({ length: total }, (_, k) => ({ tokenId: String(k + 1), name: `${name} #${k + 1}` })),
});

const P2 = [
  ["Ember Knights", 120, 100, 100, "Fire"], ["Tide Wardens", 120, 100, 64, "Water"], ["Gale Riders", 150, 90, 31, "Air"],
  ["Stone Sentinels", 150, 90, 90, "Earth"], ["Volt Runners", 200, 80, 12, "Lightning"], ["Frost Maidens", 200, 80, 40, "Ice"],
  ["Shade Walkers", 250, 70, 5, "Shadow"], ["Dawn Heralds", 250, 70, 70, "Light"], ["Iron Golems", 300, 60, 22, "Metal"],
  ["Bloom Druids", 300, 60, 9, "Nature"],
] as const;
const P3 = [
  ["Neon Drifters", 80, 110, 54, "City"], ["Chrome Hounds", 80, 110, 110, "City"], ["Sky Barges", 100, 100, 33, "Sky"],
  ["Deep Divers", 100, 100, 18, "Sea"], ["Dune Nomads", 120, 90, 90, "Desert"], ["Glacier Scouts", 120, 90, 7, "Ice"],
  ["Star Couriers", 150, 80, 41, "Space"], ["Core Miners", 150, 80, 0, "Underground"], ["Rift Seekers", 200, 70, 28, "Void"],
] as const;

export const DROPS: DropProject[] = [
  { id: 1, path: "land", onSale: true, projectName: "Ormix Land", collectionCount: 0, coverImageUrl: "/assets/drops/land.svg", coverAnimation: null, tags: ["Land", "Genesis"], priceRange: "100 - 5,000", salePeriod: "Open", about: "Plots of the Ormix world, each a piece of land that games can build on.", collections: [] },
  { id: 2, path: "elements", onSale: true, projectName: "Elemental Guardians", collectionCount: P2.length, coverImageUrl: "/assets/drops/2.svg", coverAnimation: null, tags: ["Characters", "Fantasy"], priceRange: "120 - 300", salePeriod: "2025.03 - 2025.12", about: "Guardians of the ten elements, each series with its own abilities in partner games.", collections: P2.map(([n, pr, t, so, el], i) => collection(2, i + 1, n, pr, t, so, el)) },
  { id: 3, path: "frontier", onSale: true, projectName: "Frontier Crews", collectionCount: P3.length, coverImageUrl: "/assets/drops/3.svg", coverAnimation: null, tags: ["Vehicles", "Sci-Fi"], priceRange: "80 - 200", salePeriod: "2025.06 - 2026.06", about: "Crews and craft for the frontier worlds of the Ormix universe.", collections: P3.map(([n, pr, t, so, el], i) => collection(3, i + 1, n, pr, t, so, el)) },
];

export const projectTotals = (p: DropProject) => {
  const total = p.collections.reduce((s, c) => s + c.nfts.length, 0);
  const sold = p.collections.reduce((s, c) => s + c.soldAmount, 0);
  const volume = p.collections.reduce((s, c) => s + c.price * c.nfts.length, 0);
  return { total, sold, volume };
};
