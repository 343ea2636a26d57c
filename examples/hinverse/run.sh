#!/usr/bin/env bash
# The H-inverse run: the inverse of the single-step relationship matrix H
# from the pedigree with its type column and the marker counts.
. "$(dirname "${BASH_SOURCE[0]}")/../run_example.sh"
tvn --hinv hinv.par
echo "Written: animal.gin (H-inverse), animal.codes (running number, ID, type), HinvMeta, SumPedigree.out"
