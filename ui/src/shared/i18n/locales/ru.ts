const ru: Record<string, string> = {};

export default ru;
