// Registers the data layer's test hooks; imported once by main.ts.
import { exposeForTests } from "../testhooks";
import { isCloudSynced } from "./cloud";
import { initCloudSchema } from "./cloudSchema";
import { cloudPing } from "./ping";
import { fullCloudPush } from "./push";
import { writeThrough } from "./store";
import { TABLES } from "./tables";

exposeForTests({
  cloudPing,
  initCloudSchema,
  writeThrough,
  isCloudSynced,
  // Plain data, so the journey compares a fresh store with the declaration itself.
  tableDeclaration: () => JSON.parse(JSON.stringify(TABLES)) as unknown,
  fullCloudPush: async () => {
    const lines: string[] = [];
    const ok = await fullCloudPush((text) => lines.push(text));
    return { ok, lines };
  },
});
