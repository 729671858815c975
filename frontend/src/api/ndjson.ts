// JSON lines as they arrive in chunks: whole lines out, the rest kept, and no
// line longer than a bound (a reply that never ends its line cannot grow the
// page without end).
export class LineSplitter {
  private buf = '';
  constructor(private readonly max: number) {}

  push(chunk: string): string[] {
    this.buf += chunk;
    const lines = this.buf.split('\n');
    this.buf = lines.pop()!;
    if (this.buf.length > this.max) throw new RangeError(`a line longer than ${this.max} characters`);
    return lines.map((l) => l.trim()).filter((l) => l !== '');
  }

  end(): string[] {
    const last = this.buf.trim();
    this.buf = '';
    return last ? [last] : [];
  }
}
