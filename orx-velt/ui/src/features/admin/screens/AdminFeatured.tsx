// The featured games list.
import { SpotList } from "../components/common";

export const AdminFeatured = () => <SpotList kind="featured" />;
