// Which message's content was copied last; the mark goes after 1,500 ms unless another copy came.
import { copyText } from "../../../lib/clipboard";
import { SmallStore } from "../../../lib/small-store";

export const COPY_MARK_MS = 1500;

export class CopyController extends SmallStore<{ copiedId: number | null }> {
  private timer: ReturnType<typeof setTimeout> | undefined;
  constructor() {
    super({ copiedId: null });
  }
  async copy(id: number, text: string): Promise<void> {
    if (!(await copyText(text))) return;
    clearTimeout(this.timer);
    this.set({ copiedId: id });
    this.timer = setTimeout(() => this.set({ copiedId: null }), COPY_MARK_MS);
  }
  destroy(): void {
    clearTimeout(this.timer);
  }
}
