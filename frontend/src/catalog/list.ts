// A list that only keeps the visible rows in the document, so 10,000+ entries scroll smoothly.

export class VirtualList {
  readonly element: HTMLElement;
  private spacer: HTMLElement;
  private rows = new Map<number, HTMLElement>();
  private spare: HTMLElement[] = []; // rows out of use, hidden, until drawn again or removed
  private count = 0;
  private frame = 0;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private top: number | undefined; // scroll position and height last seen, until they change
  private height: number | undefined;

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
    this.element.addEventListener("scroll", () => {
      this.top = undefined;
      this.schedule();
    });
    new ResizeObserver(() => {
      this.height = undefined;
      this.schedule();
    }).observe(this.element);
  }

  setCount(n: number): void {
    this.count = n;
    this.spacer.style.height = `${n * this.rowHeight}px`;
    this.refresh();
  }

  /** Redraws the rows (data or selection changed). The row elements stay and are drawn again in
   *  place: new ones would each need their style and layout worked out anew. Only the rows in
   *  view are drawn now; those kept for scrolling follow in the next frame, as the text layout
   *  of every row is most of a keystroke's time in the search field. */
  refresh(): void {
    let [first, last] = this.visibleRange(0, true);
    // Where fewer rows than before may leave the list scrolled past its end, the engine moves
    // the scroll position: ask it (which lays out the page), unless the list is at its top.
    if (first + this.viewRows() > this.count && this.top !== 0) [first, last] = this.visibleRange(0);
    for (const [pos, row] of this.rows) {
      if (pos >= first && pos < last) {
        this.renderRow(pos, row);
      } else {
        this.rows.delete(pos);
        row.style.display = "none";
        this.spare.push(row);
      }
    }
    this.fill(first, last);
    this.schedule();
  }

  scrollTo(position: number): void {
    const top = position * this.rowHeight;
    const el = this.element;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + this.rowHeight > el.scrollTop + el.clientHeight) el.scrollTop = top + this.rowHeight - el.clientHeight;
    this.update();
  }

  /** Positions of the rows in view, with `overscan` rows either side; `known` takes the scroll
   *  position and height last seen instead of asking for them, which would lay out the page. */
  visibleRange(overscan = this.overscan, known = false): [number, number] {
    if (!known || this.top === undefined || this.height === undefined) {
      this.top = this.element.scrollTop;
      this.height = this.element.clientHeight;
    }
    const first = Math.max(0, Math.floor(this.top / this.rowHeight) - overscan);
    return [first, Math.min(this.count, first + this.viewRows() + overscan * 2)];
  }

  /** Rows that fit in the view, for Page Up and Page Down. */
  pageRows(): number {
    return Math.max(1, Math.floor((this.element.clientHeight || 600) / this.rowHeight) - 1);
  }

  private viewRows(): number {
    return Math.ceil((this.height || 600) / this.rowHeight);
  }

  private schedule(): void {
    if (this.frame) return;
    // A window the desktop shows nothing of gets no frames; the timer still draws its rows.
    const run = () => {
      if (!this.frame) return;
      cancelAnimationFrame(this.frame);
      clearTimeout(this.timer);
      this.frame = 0;
      this.update();
    };
    this.frame = requestAnimationFrame(run);
    this.timer = setTimeout(run, 200);
  }

  update(): void {
    const [first, last] = this.visibleRange();
    for (const [pos, row] of this.rows) {
      if (pos < first || pos >= last) {
        this.spare.push(row);
        this.rows.delete(pos);
      }
    }
    this.fill(first, last);
    for (const row of this.spare) row.remove();
    this.spare = [];
  }

  /** Draws the rows of [first, last) not drawn yet; a row that scrolled out serves one that
   *  comes in. */
  private fill(first: number, last: number): void {
    for (let pos = first; pos < last; pos++) {
      if (this.rows.has(pos)) continue;
      let row = this.spare.pop();
      if (!row) {
        row = document.createElement("div");
        row.className = "vrow";
        row.setAttribute("role", "option");
        row.style.height = `${this.rowHeight}px`;
        this.element.appendChild(row);
      }
      row.style.display = "";
      row.style.transform = `translateY(${pos * this.rowHeight}px)`;
      row.dataset.position = String(pos);
      this.renderRow(pos, row);
      this.rows.set(pos, row);
    }
  }

  rowAt(position: number): HTMLElement | undefined {
    return this.rows.get(position);
  }
}
