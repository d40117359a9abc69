const it: Record<string, string> = {};

export default it;
