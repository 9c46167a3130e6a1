// The segmentation lines of every configuration the project ships: the bundled sample's
// "Segmira.cfg", the file segmira-import writes, and the settings the program uses when it runs
// without a configuration file. One text, so that they cannot drift apart.
#pragma once

// "key: value" lines, each ending in a newline, in the configuration file's own syntax.
inline constexpr const char* QEX_SHIPPED_SEGMENTATION = "PSD.Configuration: INTERNAL_FLAGS\n"
                                                        "PSD.SegmentationType: STRM\n"
                                                        "PSD.SegmentationType: PLANAR\n"
                                                        "PSD.SegmentationType: WER\n"
                                                        "PSD.Quality: NOISE\n"
                                                        "PSD.Quality: REFINE\n"
                                                        "PSD.Noise.MinUvdTol: 2\n"
                                                        "PSD.Refine.Tolerance: 6\n"
                                                        "PSD.Refine.Join: 5\n"
                                                        "PSD.Refine.JoinReach: 4\n"
                                                        "PSD.Refine.Small: 50\n"
                                                        "PSD.Refine.Border: 2\n"
                                                        "PSD.Refine.Across: 1\n"
                                                        "PSD.Refine.JoinSpread: 2\n"
                                                        "Segmentation.Convex.Thr: 7\n";
