/**
 * The physical memory footprint of the process `pid`, in bytes, or `null` when
 * it cannot be read: no such process, not permitted, or `pid` is not a whole
 * number from 1 to 2147483647. Never throws.
 */
export declare function physFootprint(pid: number): number | null;
