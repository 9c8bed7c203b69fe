// A list that only keeps the visible rows in the document, so 10,000+ entries scroll smoothly.

export class VirtualList {
  readonly element: HTMLElement;
  private spacer: HTMLElement;
  private rows = new Map<number, HTMLElement>();
  private count = 0;
  private frame = 0;

  constructor(
    readonly rowHeight: number,
    private renderRow: (position: number, row: HTMLElement) => void,
    private overscan = 8,
  ) {
    this.element = document.createElement("div");
    this.element.className = "vlist";
    this.element.tabIndex = 0;
    this.element.setAttribute("role", "listbox");
    this.spacer = document.createElement("div");
    this.spacer.className = "vlist-spacer";
    this.element.appendChild(this.spacer);
    this.element.addEventListener("scroll", () => this.schedule());
    new ResizeObserver(() => this.schedule()).observe(this.element);
  }

  setCount(n: number): void {
    this.count = n;
    this.spacer.style.height = `${n * this.rowHeight}px`;
    this.refresh();
  }

  /** Redraws every visible row (data or selection changed). */
  refresh(): void {
    for (const row of this.rows.values()) row.remove();
    this.rows.clear();
    this.update();
  }

  scrollTo(position: number): void {
    const top = position * this.rowHeight;
    const el = this.element;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + this.rowHeight > el.scrollTop + el.clientHeight) el.scrollTop = top + this.rowHeight - el.clientHeight;
    this.update();
  }

  visibleRange(): [number, number] {
    const el = this.element;
    const first = Math.max(0, Math.floor(el.scrollTop / this.rowHeight) - this.overscan);
    const visible = Math.ceil((el.clientHeight || 600) / this.rowHeight) + this.overscan * 2;
    return [first, Math.min(this.count, first + visible)];
  }

  private schedule(): void {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.update();
    });
  }

  update(): void {
    const [first, last] = this.visibleRange();
    for (const [pos, row] of this.rows) {
      if (pos < first || pos >= last) {
        row.remove();
        this.rows.delete(pos);
      }
    }
    for (let pos = first; pos < last; pos++) {
      if (this.rows.has(pos)) continue;
      const row = document.createElement("div");
      row.className = "vrow";
      row.setAttribute("role", "option");
      row.style.transform = `translateY(${pos * this.rowHeight}px)`;
      row.style.height = `${this.rowHeight}px`;
      row.dataset.position = String(pos);
      this.renderRow(pos, row);
      this.element.appendChild(row);
      this.rows.set(pos, row);
    }
  }

  rowAt(position: number): HTMLElement | undefined {
    return this.rows.get(position);
  }
}
