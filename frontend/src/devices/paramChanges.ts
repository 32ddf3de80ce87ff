// The parameter changes of one scope's effect: live values while a control moves (one request in
// flight, only the newest waiting) and the committed value, after which the device is read again.
// Each change names the effect it was made for, so Core refuses it when the scope runs another
// effect by now (another client switched it, which this view may not have heard of); any refused
// change means the view is out of step, so it reads the device again and shows what runs now.
import type { CoreApi } from "../coreApi";
import type { Logger } from "../logger";
import { sameValue, type ParamValue } from "./params";
import { createCoalescedSender } from "./sender";
import type { Scope } from "./types";

export interface ParamChange {
  effectId: string;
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
  /** A change was refused: the view's idea of the scope may be stale. */
  onRefused: () => void;
  logger: Logger;
}): ParamChanges {
  const { api, target, refresh, onRefused, logger } = deps;
  const send = ({ effectId, key, value }: ParamChange) =>
    api.updateScopeEffectParams({ ...target(), effectId, params: { [key]: value } });
  const refused = () => {
    onRefused();
    void refresh();
  };
  const live = createCoalescedSender<ParamChange>(send, {
    equal: (a, b) => a.effectId === b.effectId && a.key === b.key && sameValue(a.value, b.value),
    onError: (e) => {
      logger.error("scope.effectParams.live_failed", {}, e);
      refused();
    },
  });
  return {
    change: (change) => live.schedule(change),
    async commit(change) {
      live.cancel();
      try {
        await send(change);
      } catch (e) {
        logger.error("scope.effectParams.update_failed", { key: change.key }, e);
        refused();
        return;
      }
      await refresh();
    },
    cancel: () => live.cancel(),
  };
}
