// The parameter changes of one scope's effect: live values while a control moves (one request in
// flight, only the newest waiting) and the committed value, after which the device is read again.
import type { CoreApi } from "../coreApi";
import type { Logger } from "../logger";
import { sameValue, type ParamValue } from "./params";
import { createCoalescedSender } from "./sender";
import type { Scope } from "./types";

export interface ParamChange {
  key: string;
  value: ParamValue;
}

export interface ParamChanges {
  change(change: ParamChange): void;
  commit(change: ParamChange): Promise<void>;
  cancel(): void;
}

export function createParamChanges(deps: {
  api: Pick<CoreApi, "updateScopeEffectParams">;
  target: () => Scope;
  refresh: () => Promise<void>;
  logger: Logger;
}): ParamChanges {
  const { api, target, refresh, logger } = deps;
  const send = ({ key, value }: ParamChange) => api.updateScopeEffectParams({ ...target(), params: { [key]: value } });
  const live = createCoalescedSender<ParamChange>(send, {
    equal: (a, b) => a.key === b.key && sameValue(a.value, b.value),
    onError: (e) => logger.error("scope.effectParams.live_failed", {}, e),
  });
  return {
    change: (change) => live.schedule(change),
    async commit(change) {
      live.cancel();
      try {
        await send(change);
        await refresh();
      } catch (e) {
        logger.error("scope.effectParams.update_failed", { key: change.key }, e);
      }
    },
    cancel: () => live.cancel(),
  };
}
