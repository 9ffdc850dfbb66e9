// The promoted games list.
import { SpotList } from "../components/common";

export const AdminPromoted = () => <SpotList kind="promoted" />;
