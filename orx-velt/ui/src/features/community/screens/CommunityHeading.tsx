// A community sub-page with its heading only.
export const CommunityHeading = ({ title }: { title: string }) => <h1>{title}</h1>;
