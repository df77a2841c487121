// Node: reads one boot message per input line, writes the bound check's answer per line
// ("ok" or the first member that breaks the bounds).
const { bootProblem } = require("./boot_bounds.js");
const lines = require("fs").readFileSync(0, "utf8").split("\n").filter((l) => l.trim() !== "");
for (const line of lines) process.stdout.write((bootProblem(JSON.parse(line)) || "ok") + "\n");
