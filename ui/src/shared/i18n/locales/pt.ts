const pt: Record<string, string> = {};

export default pt;
