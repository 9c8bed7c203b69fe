// Runs the page tests, as many files at once as the machine has cores and at least four (the files
// mostly wait on their browsers): each file launches its own browser and bundles in memory, so the
// files share nothing while they run.
import { spawnSync } from "node:child_process";
import { availableParallelism } from "node:os";
import { dirname } from "node:path";
import { fileURLToPath } from "node:url";

const args = process.argv.slice(2);
// Files or folders named on the command line replace the whole tests/ folder.
const paths = args.some((a) => !a.startsWith("-")) ? [] : ["tests/"];
const concurrency = Math.max(4, availableParallelism());
const run = spawnSync(process.execPath, ["--test", `--test-concurrency=${concurrency}`, ...args, ...paths], {
  cwd: dirname(fileURLToPath(import.meta.url)),
  stdio: "inherit",
});
process.exit(run.status ?? 1);
