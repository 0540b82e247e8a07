// The messages a session's loop has not read yet, bounded for a loop that falls behind.
//
// The program prints at its own pace (a record at 60 levels/s prints 1.3 million lines in 6
// hours), and stdout is read as it comes so that a slow host never holds the program up. So a
// slow reader loses the state lines that the next one supersedes, oldest first, and never a
// line that reports an event (started, warning, stopped, a screenshot, ...): those are rare,
// and all are kept even past the bound.
import type { Message } from './protocol';

/** The high-rate state lines, each superseded by the next of its kind. */
const droppable: ReadonlySet<string> = new Set(['levels', 'screenFrame']);

/**
 * At most this many messages wait unread while one can be dropped. A reader that keeps up runs
 * between two reads of stdout, and one read (64 KiB) holds about 1300 levels lines: the bound
 * is above that, so such a reader never loses one.
 */
const unreadMessages = 4096;
/** At most this many characters of line text wait unread (85 thumbnails of 12 KiB). */
const unreadChars = 1 << 20;

// A first-in first-out ring that doubles when full, so that it holds at most twice its longest
// length, and taking from the front is O(1).
class Ring<T> {
  private items: (T | undefined)[] = new Array<T | undefined>(16);
  private head = 0;
  length = 0;

  get first(): T | undefined {
    return this.items[this.head];
  }

  push(item: T): void {
    if (this.length === this.items.length) {
      const items = new Array<T | undefined>(this.items.length * 2);
      for (let i = 0; i < this.length; i++) {
        items[i] = this.items[(this.head + i) % this.items.length];
      }
      this.items = items;
      this.head = 0;
    }
    this.items[(this.head + this.length) % this.items.length] = item;
    this.length++;
  }

  shift(): T | undefined {
    if (this.length === 0) return undefined;
    const item = this.items[this.head];
    this.items[this.head] = undefined;
    this.head = (this.head + 1) % this.items.length;
    this.length--;
    return item;
  }
}

interface Kept<M> {
  message: M;
  size: number;
  /** How many droppable messages were printed before it. */
  after: number;
}

/**
 * The unread messages in the order printed. Kept and droppable messages wait in two rings so
 * that dropping the oldest droppable one costs O(1); a kept message is next once every
 * droppable message printed before it is gone (read or dropped).
 */
export class Unread<M extends Message> {
  private readonly kept = new Ring<Kept<M>>();
  private readonly droppable = new Ring<M>();
  private readonly droppableSizes = new Ring<number>();
  private droppablePrinted = 0;
  private droppableGone = 0;
  private chars = 0;
  private closed = false;
  /** Droppable messages dropped unread because the bound was reached. */
  dropped = 0;

  get length(): number {
    return this.kept.length + this.droppable.length;
  }

  /** Adds a message whose line had `size` characters; nothing once closed. */
  push(message: M, size: number): void {
    if (this.closed) return;
    this.chars += size;
    if (droppable.has(message.type)) {
      this.droppable.push(message);
      this.droppableSizes.push(size);
      this.droppablePrinted++;
    } else {
      this.kept.push({ message, size, after: this.droppablePrinted });
    }
    while (this.droppable.length > 0 &&
           (this.length > unreadMessages || this.chars > unreadChars)) {
      this.shiftDroppable();
      this.dropped++;
    }
  }

  /** The oldest unread message. */
  shift(): M | undefined {
    const kept = this.kept.first;
    if (kept === undefined || kept.after > this.droppableGone) return this.shiftDroppable();
    this.kept.shift();
    this.chars -= kept.size;
    return kept.message;
  }

  /** Forgets every unread message and takes no more (the loop was left). */
  close(): void {
    this.closed = true;
    while (this.length > 0) this.shift();
  }

  private shiftDroppable(): M | undefined {
    if (this.droppable.length === 0) return undefined;
    this.chars -= this.droppableSizes.shift()!;
    this.droppableGone++;
    return this.droppable.shift();
  }
}
