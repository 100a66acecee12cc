// Chemical equilibrium of an ideal gas at given temperature, pressure and element abundances.
//
// Method: Gibbs-energy minimisation by the element-potential method (Reynolds' STANJAN; Smith &
// Missen, "Chemical Reaction Equilibrium Analysis", 1982). At the minimum of
// G = sum_j n_j (g_j + RT ln(n_j P / N P0)) under the element balances, each species' mole
// fraction is fixed by one potential lambda_k per element:
//     ln x_j = c_j + sum_k a_kj lambda_k,      c_j = -g_j(T)/RT - ln(P/P0),
// with a_kj the atoms of element k in species j (the electrons of a charged species count as
// one more element, E, whose balance is charge neutrality). The unknowns are the potentials and
// theta = ln(atoms per particle), solved by Newton's method on
//     F_k = ln(sum_j a_kj x_j) - ln b_k - theta = 0      each element, b normalised to sum 1
//     F_E = ln(sum_{E_j>0} E_j x_j) - ln(sum_{E_j<0} -E_j x_j) = 0     charge, when ions exist
//     F_s = ln(sum_j x_j) = 0
// Every equation is a ratio in logarithms, so an element at 1e-12 of hydrogen converges as
// tightly as hydrogen itself. Steps are capped (no unknown moves by more than 8 at once) and
// halved until the residual's 2-norm falls. A state starts from its neighbours' solutions (a
// profile's layers: gibbs_predict extrapolates the potentials times T, their enthalpic part,
// -H/RT, going as 1/T, from the three layers above); where Newton's method does not converge from there, the state is reached by a walk
// from the neighbour's along a line in (1/T, ln P), in strides that shrink where a stop fails.
// Without a neighbour, or where that walk fails, the start is the atoms at 6000 K and 0.01 bar,
// lambda_k = ln b_k - c_(atom of k) (exact for an atomic gas), walked to the state. Far from
// the solution one species may dominate several elements' sums (the sulfates at 300 K), which
// leaves the Jacobian nearly singular: the walk's short strides keep each start within reach.
// The iterations are bounded; a state that does not converge is reported, never returned as
// NaN.
//
// The kernel reads its system as plain contiguous arrays, not strided views: the binding
// copies the caller's small tables (species x 15 coefficients, species x elements counts) once
// per call into the sparse layout the inner loops want, and lists them by element
// (GibbsIndex), so that each element's sum and each entry of the Jacobian is one independent
// sum over its species. The species' exponentials are taken in one loop the compiler
// vectorises (exp_inplace), the Newton trial that is most likely the last without the
// Jacobian: an evaluation over 274 species costs a few microseconds, a layer of a profile
// about three of them.
//
// Thermodynamic data: NASA 7-coefficient polynomials (McBride, Zehe & Gordon 2002), 15 numbers a
// species: tmid, seven below it, seven from it on; g/RT = H/RT - S/R at P0 = 1 bar.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "exokern/strided.hpp"

namespace exokern {

// g/RT = H/RT - S/R of a species at T (K), ln T given, from its NASA-7 polynomials:
// c = {tmid, a1..a7 (T <= tmid), a1..a7 (T > tmid)}.
inline double gibbs_rt(const double* c, double t, double ln_t) noexcept {
    const double* a = t <= c[0] ? c + 1 : c + 8;
    const double h = a[0] + t * (a[1] / 2 + t * (a[2] / 3 + t * (a[3] / 4 + t * a[4] / 5))) +
                     a[5] / t;
    const double s = a[0] * ln_t + t * (a[1] + t * (a[2] / 2 + t * (a[3] / 3 + t * a[4] / 4))) +
                     a[6];
    return h - s;
}

// e^x for -746 <= x <= 709, within an ulp of the C library's where the result is normal (a
// subnormal one within its last place), in arithmetic without branches or calls that a
// compiler vectorises: x = k ln 2 + r, |r| <= ln 2 / 2 (ln 2 in two parts, the first's product
// with k exact), e^r by its Taylor series to r^13 (truncated below 1e-17), times 2^k built from its
// bits in two halves (each a normal number). The caller clamps x from below.
inline double exp_unclamped(double x) noexcept {
    constexpr double log2e = 1.4426950408889634, shifter = 6755399441055744.0;  // 1.5 * 2^52
    constexpr double ln2_hi = 6.93147180369123816490e-01, ln2_lo = 1.90821492927058770002e-10;
    const double kd = (x * log2e + shifter) - shifter;
    const double r = (x - kd * ln2_hi) - kd * ln2_lo;
    double p = 1.0 / 6227020800.0;
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    const double k1d = (kd * 0.5 + shifter) - shifter, k2d = kd - k1d;
    const double t1 = k1d + shifter, t2 = k2d + shifter;
    std::int64_t b1, b2, bs;
    std::memcpy(&b1, &t1, 8);
    std::memcpy(&b2, &t2, 8);
    std::memcpy(&bs, &shifter, 8);
    b1 = (b1 - bs + 1023) << 52;
    b2 = (b2 - bs + 1023) << 52;
    double s1, s2;
    std::memcpy(&s1, &b1, 8);
    std::memcpy(&s2, &b2, 8);
    return p * s1 * s2;
}

// e^x of each of x[0..n) in place, every x within -746 <= x <= 709: one loop the compiler
// vectorises.
inline void exp_inplace(double* x, index_t n) noexcept {
    for (index_t i = 0; i < n; ++i) x[i] = exp_unclamped(x[i]);
}

// The species and elements of one system, as contiguous arrays. Each species holds at most
// `max_terms` nonzero element counts, listed in `term_elem`/`term_count` (species j's in
// [j * max_terms, j * max_terms + terms[j])); the element index `ne` (one past the last element)
// stands for the electrons E when `ions` is true.
struct GibbsSystem {
    static constexpr int max_terms = 6;
    index_t ns = 0;            // species
    index_t ne = 0;            // elements (not counting E)
    bool ions = false;         // some species carry charge: E is an unknown
    const double* coef = nullptr;      // ns x 15
    const int* terms = nullptr;        // ns
    const int* term_elem = nullptr;    // ns x max_terms
    const double* term_count = nullptr;  // ns x max_terms
    const int* atom = nullptr;         // ne: index of the neutral atom of each element
    const double* b = nullptr;         // ne, abundances normalised to sum 1
    // The same counts by element (GibbsIndex fills them): column l (an element, or E) of the
    // sums holds the species el_species[el_start[l] .. el_start[l + 1]) with counts
    // el_count; entry (k, l) of the Jacobian (k an element) the species pair_species[
    // pair_start[k * (m - 1) + l] ..) with products a_kj a_lj pair_coef; the charged species
    // are charged[0 .. ncharged).
    const int* el_start = nullptr;     // m (the columns but theta's, and an end)
    const int* el_species = nullptr;
    const double* el_count = nullptr;
    const int* pair_start = nullptr;   // ne * (m - 1) + 1
    const int* pair_species = nullptr;
    const double* pair_coef = nullptr;
    const int* charged = nullptr;
    index_t ncharged = 0;
};

// The element-wise lists of a system's counts, which the evaluation of the element sums and
// the Jacobian read as independent sums of products (no scatter into shared entries).
struct GibbsIndex {
    std::vector<int> el_start, el_species, pair_start, pair_species, charged;
    std::vector<double> el_count, pair_coef;

    // Fills the lists from sys's species terms and points sys at them (std::bad_alloc where
    // they do not fit).
    void attach(GibbsSystem& sys) {
        const int mt = GibbsSystem::max_terms;
        const index_t cols = sys.ne + (sys.ions ? 1 : 0);  // m - 1
        const index_t ie = sys.ions ? sys.ne : -1;
        // Counted, then filled in the order of the species (a bucket sort).
        el_start.assign(size_t(cols + 1), 0);
        pair_start.assign(size_t(sys.ne * cols + 1), 0);
        for (index_t j = 0; j < sys.ns; ++j) {
            const int* e = sys.term_elem + j * mt;
            for (int t = 0; t < sys.terms[j]; ++t) {
                ++el_start[size_t(e[t] + 1)];
                if (e[t] == ie) continue;
                for (int r = 0; r < sys.terms[j]; ++r)
                    ++pair_start[size_t(e[t] * cols + e[r] + 1)];
            }
        }
        for (size_t i = 1; i < el_start.size(); ++i) el_start[i] += el_start[i - 1];
        for (size_t i = 1; i < pair_start.size(); ++i) pair_start[i] += pair_start[i - 1];
        el_species.resize(size_t(el_start.back()));
        el_count.resize(el_species.size());
        pair_species.resize(size_t(pair_start.back()));
        pair_coef.resize(pair_species.size());
        std::vector<int> el_fill(el_start.begin(), el_start.end() - 1);
        std::vector<int> pair_fill(pair_start.begin(), pair_start.end() - 1);
        charged.clear();
        for (index_t j = 0; j < sys.ns; ++j) {
            const int* e = sys.term_elem + j * mt;
            const double* a = sys.term_count + j * mt;
            for (int t = 0; t < sys.terms[j]; ++t) {
                const size_t at = size_t(el_fill[size_t(e[t])]++);
                el_species[at] = int(j);
                el_count[at] = a[t];
                if (e[t] == ie) {
                    charged.push_back(int(j));
                    continue;
                }
                for (int r = 0; r < sys.terms[j]; ++r) {
                    const size_t in = size_t(pair_fill[size_t(e[t] * cols + e[r])]++);
                    pair_species[in] = int(j);
                    pair_coef[in] = a[t] * a[r];
                }
            }
        }
        sys.el_start = el_start.data();
        sys.el_species = el_species.data();
        sys.el_count = el_count.data();
        sys.pair_start = pair_start.data();
        sys.pair_species = pair_species.data();
        sys.pair_coef = pair_coef.data();
        sys.charged = charged.data();
        sys.ncharged = index_t(charged.size());
    }
};

// Scratch space of a solve: ns each for the constants c_j, ln x_j and the charges' weights,
// and for the Newton system of m = gibbs_unknowns(ne, ions) unknowns its m x m matrix and
// seven vectors of m.
inline index_t gibbs_unknowns(index_t ne, bool ions) noexcept { return ne + (ions ? 1 : 0) + 1; }
inline index_t gibbs_work_size(index_t ns, index_t ne, bool ions) noexcept {
    const index_t m = gibbs_unknowns(ne, ions);
    return 3 * ns + m * m + 7 * m;
}

struct GibbsResult {
    bool converged = false;
    int iterations = 0;   // Newton steps taken, over every stop of a walk
    double residual = 0;  // |F| at the end
};

namespace detail {

struct GibbsState {
    const GibbsSystem& sys;
    index_t m;    // unknowns: lambda (ne), lambda_E (if ions), theta
    double* u;    // m, the current unknowns
    double* x;    // ns, mole fractions at the last evaluation (relative to the largest, while
                  // that exceeds 1)
    double* lnx;  // ns, their logarithms
    double* c;    // ns
    double* jac;  // m x m, row-major
    double* f;    // m, residuals
    double* sums;  // m: element sums S_k
    double* dpos;  // m: derivatives of the positive charges' sum
    double* dneg;  // m: and of the negative ones'
    double* ntry;  // m: unknowns under trial
    double* dir;   // m: Newton direction
    double* saved;  // m: the unknowns at the last stop of a walk
    double* wq;     // ns: the charged species' weights in their sign's sum

    GibbsState(const GibbsSystem& s, double* u_, double* x_, double* work) noexcept
        : sys(s), m(gibbs_unknowns(s.ne, s.ions)), u(u_), x(x_), lnx(work), c(work + s.ns),
          jac(c + s.ns),
          f(jac + m * m), sums(f + m), dpos(sums + m), dneg(dpos + m), ntry(dneg + m),
          dir(ntry + m), saved(dir + m), wq(saved + m) {}
};

// sum of coef[i] x[species[i]] over i in [begin, end), in two interleaved halves (two
// chains of additions, not one).
inline double gibbs_list_sum(const double* coef, const int* species, int begin, int end,
                             const double* x) noexcept {
    double v0 = 0, v1 = 0;
    int i = begin;
    for (; i + 1 < end; i += 2) {
        v0 += coef[i] * x[species[i]];
        v1 += coef[i + 1] * x[species[i + 1]];
    }
    if (i < end) v0 += coef[i] * x[species[i]];
    return v0 + v1;
}

// Fills x, f and (when `with_jac`) jac at the unknowns `u`; returns |F|, the residuals' 2-norm
// (infinity where it cannot be formed). The sums are taken relative to the largest x where
// that exceeds 1 (far from the solution), so that nothing overflows; an element whose species
// all lie below the smallest double at that scale, and the charges of either sign, are summed
// relative to their own largest. Every equation is a logarithm of a ratio of such sums, so the
// scales cancel from the Jacobian.
inline double gibbs_eval(GibbsState& st, const double* u, bool with_jac) noexcept {
    const GibbsSystem& s = st.sys;
    const index_t ne = s.ne, m = st.m, ie = s.ions ? ne : -1, it = m - 1;
    const int mt = GibbsSystem::max_terms;
    const index_t cols = m - 1;
    // ln x_j = c_j + sum_k a_kj lambda_k, the terms added element by element (in each
    // species' order of its terms, ascending elements), each element's species at once.
    double* lnx = st.lnx;
    std::copy(st.c, st.c + s.ns, lnx);
    for (index_t l = 0; l < cols; ++l) {
        const double ul = u[l];
        for (int i = s.el_start[l]; i < s.el_start[l + 1]; ++i)
            lnx[s.el_species[i]] += s.el_count[i] * ul;
    }
    double lmax = 0, lmax_pos = -INFINITY, lmax_neg = -INFINITY;
    for (index_t j = 0; j < s.ns; ++j) {
        if (std::isnan(lnx[j])) return INFINITY;
        lmax = std::max(lmax, lnx[j]);
    }
    if (!std::isfinite(lmax)) return INFINITY;
    if (s.ions) {
        for (int i = s.el_start[ie]; i < s.el_start[ie + 1]; ++i) {
            const double l = lnx[s.el_species[i]];
            if (s.el_count[i] > 0) lmax_pos = std::max(lmax_pos, l);
            else lmax_neg = std::max(lmax_neg, l);
        }
    }
    double* sums = st.sums;
    double* dpos = st.dpos;
    double* dneg = st.dneg;
    std::fill(sums, sums + m, 0.0);
    std::fill(dpos, dpos + m, 0.0);
    std::fill(dneg, dneg + m, 0.0);
    if (with_jac) std::fill(st.jac, st.jac + m * m, 0.0);
    double pos = 0, neg = 0, total = 0;
    // x_j = e^(ln x_j - lmax) (0 below e^-746, where it underflows), all at once.
    for (index_t j = 0; j < s.ns; ++j) {
        const double d = st.lnx[j] - lmax;
        st.x[j] = d < -746.0 ? -746.0 : d;
    }
    exp_inplace(st.x, s.ns);
    // The sums of each element (and of the charges, E), the total, and the Jacobian's element
    // rows, each an independent sum over its list.
    for (index_t j = 0; j < s.ns; ++j) total += st.x[j];
    for (index_t l = 0; l < cols; ++l)
        sums[l] = gibbs_list_sum(s.el_count, s.el_species, s.el_start[l], s.el_start[l + 1],
                                 st.x);
    if (with_jac) {
        // Symmetric between elements: the upper triangle summed, the lower copied.
        for (index_t k = 0; k < ne; ++k) {
            double* row = st.jac + k * m;
            const int* start = s.pair_start + k * cols;
            for (index_t l = 0; l < k; ++l) row[l] = st.jac[l * m + k];
            for (index_t l = k; l < cols; ++l)
                row[l] = gibbs_list_sum(s.pair_coef, s.pair_species, start[l], start[l + 1],
                                        st.x);
        }
        double* row = st.jac + it * m;
        for (index_t l = 0; l < cols; ++l) row[l] = sums[l];
    }
    // Each charged species' weight in its sign's sum (the E column's list: the charged
    // species and their charges), the exponentials at once.
    const int q0 = s.ions ? s.el_start[ie] : 0, nq = s.ions ? s.el_start[ie + 1] - q0 : 0;
    for (int i = 0; i < nq; ++i) {
        const double d =
            lnx[s.el_species[q0 + i]] - (s.el_count[q0 + i] > 0 ? lmax_pos : lmax_neg);
        st.wq[i] = d < -746.0 ? -746.0 : d;
    }
    exp_inplace(st.wq, nq);
    for (int i = 0; i < nq; ++i) {
        const index_t j = s.el_species[q0 + i];
        const double q = s.el_count[q0 + i];
        const int* e = s.term_elem + j * mt;
        const double* a = s.term_count + j * mt;
        const int nt = s.terms[j];
        const double w = std::fabs(q) * st.wq[i];
        (q > 0 ? pos : neg) += w;
        if (with_jac) {
            double* d = q > 0 ? dpos : dneg;
            for (int t = 0; t < nt; ++t) d[e[t]] += w * a[t];
        }
    }
    double worst = 0;
    const double ltheta = u[it];
    for (index_t k = 0; k < ne; ++k) {
        double sk = sums[k], shift = lmax;
        double* row = st.jac + k * m;
        if (!(sk > 1e-200)) {
            // Every species of element k far below the largest: its row at its own scale.
            shift = -INFINITY;
            const index_t own = k;
            for (index_t j = 0; j < s.ns; ++j) {
                const int* e = s.term_elem + j * mt;
                for (int t = 0; t < s.terms[j]; ++t)
                    if (e[t] == own) shift = std::max(shift, st.lnx[j]);
            }
            if (!std::isfinite(shift)) return INFINITY;
            sk = 0;
            if (with_jac) std::fill(row, row + m, 0.0);
            for (index_t j = 0; j < s.ns; ++j) {
                const int* e = s.term_elem + j * mt;
                const double* a = s.term_count + j * mt;
                double akj = 0;
                for (int t = 0; t < s.terms[j]; ++t)
                    if (e[t] == own) akj = a[t];
                if (akj == 0) continue;
                const double w = akj * std::exp(st.lnx[j] - shift);
                sk += w;
                if (with_jac)
                    for (int t = 0; t < s.terms[j]; ++t) row[e[t]] += w * a[t];
            }
        }
        st.f[k] = (std::log(sk) + shift) - std::log(s.b[k]) - ltheta;
        if (with_jac) {
            for (index_t l = 0; l < m - 1; ++l) row[l] /= sk;
            row[it] = -1.0;
        }
    }
    if (s.ions) {
        st.f[ie] = (std::log(pos) + lmax_pos) - (std::log(neg) + lmax_neg);
        if (with_jac) {
            double* row = st.jac + ie * m;
            for (index_t l = 0; l < m - 1; ++l) row[l] = dpos[l] / pos - dneg[l] / neg;
            row[it] = 0.0;
        }
    }
    st.f[it] = std::log(total) + lmax;
    if (with_jac) {
        double* row = st.jac + it * m;
        for (index_t l = 0; l < m - 1; ++l) row[l] /= total;
        row[it] = 0.0;
    }
    for (index_t k = 0; k < m; ++k) worst += st.f[k] * st.f[k];
    return std::isfinite(worst) ? std::sqrt(worst) : INFINITY;
}

// Solves jac * step = -f by Gaussian elimination with partial pivoting (jac is overwritten);
// false when a pivot vanishes.
inline bool gibbs_solve(double* jac, const double* f, double* step, index_t m) noexcept {
    for (index_t i = 0; i < m; ++i) step[i] = -f[i];
    for (index_t col = 0; col < m; ++col) {
        index_t piv = col;
        for (index_t r = col + 1; r < m; ++r)
            if (std::fabs(jac[r * m + col]) > std::fabs(jac[piv * m + col])) piv = r;
        const double p = jac[piv * m + col];
        if (!(std::fabs(p) > 1e-300)) return false;
        if (piv != col) {
            for (index_t l = 0; l < m; ++l) std::swap(jac[piv * m + l], jac[col * m + l]);
            std::swap(step[piv], step[col]);
        }
        for (index_t r = col + 1; r < m; ++r) {
            const double factor = jac[r * m + col] / p;
            if (factor == 0) continue;
            for (index_t l = col; l < m; ++l) jac[r * m + l] -= factor * jac[col * m + l];
            step[r] -= factor * step[col];
        }
    }
    for (index_t r = m - 1; r >= 0; --r) {
        double v = step[r];
        for (index_t l = r + 1; l < m; ++l) v -= jac[r * m + l] * step[l];
        step[r] = v / jac[r * m + r];
    }
    for (index_t i = 0; i < m; ++i)
        if (!std::isfinite(step[i])) return false;
    return true;
}

inline void gibbs_constants(GibbsState& st, double t, double p_bar) noexcept {
    const double lnp = std::log(p_bar), ln_t = std::log(t);
    for (index_t j = 0; j < st.sys.ns; ++j)
        st.c[j] = -gibbs_rt(st.sys.coef + 15 * j, t, ln_t) - lnp;
}

// Newton's method from st.u, at most `max_iter` steps; converged when |F| falls below `tol`
// (or, within 10 tol, where the full step no longer lowers it: the level of rounding, found
// between 1e-14 and 4e-13 over 300-5000 K and 1e-12-1e7 bar, so that a solution always
// balances every element to 1e-12). Gives
// up early where halving the step a dozen times does not lower |F|: the walk that called it
// then takes a shorter stride. The full step's trial carries the Jacobian, for it is nearly
// always taken; but not the trial from within 10 sqrt(tol), which is nearly always the last.
inline GibbsResult gibbs_newton(GibbsState& st, int max_iter, double tol) noexcept {
    constexpr double step_cap = 8.0;
    constexpr int halvings = 12;
    const double near = 10 * std::sqrt(tol);  // |F| from which one step reaches tol
    const index_t m = st.m;
    GibbsResult res;
    double fu = gibbs_eval(st, st.u, true);
    for (int iter = 0; iter < max_iter && fu > tol; ++iter) {
        if (!gibbs_solve(st.jac, st.f, st.dir, m)) break;
        double big = 0;
        for (index_t i = 0; i < m; ++i) big = std::max(big, std::fabs(st.dir[i]));
        double lam = big > step_cap ? step_cap / big : 1.0;
        // Within reach of quadratic convergence the full step's trial is most likely the
        // last: it goes without the Jacobian, formed afterwards only where it is not.
        const bool with_jac = !(fu <= near);
        double ftry = INFINITY;
        int half = 0;
        for (; half < halvings; ++half, lam *= 0.5) {
            for (index_t i = 0; i < m; ++i) st.ntry[i] = st.u[i] + lam * st.dir[i];
            ftry = gibbs_eval(st, st.ntry, half == 0 && with_jac);
            if (ftry < fu * (1 - 1e-4 * lam) || ftry <= tol) break;
            if (half == 0 && fu <= 10 * tol) break;
        }
        res.iterations = iter + 1;
        if (half == halvings || !(ftry < fu * (1 - 1e-4 * lam) || ftry <= tol)) {
            if (fu <= 10 * tol) {
                res.converged = true;
                gibbs_eval(st, st.u, false);  // x at u again
            }
            res.residual = fu;
            return res;
        }
        for (index_t i = 0; i < m; ++i) st.u[i] = st.ntry[i];
        fu = half == 0 && with_jac ? ftry : ftry <= tol ? ftry : gibbs_eval(st, st.u, true);
    }
    res.converged = fu <= tol;
    res.residual = fu;
    return res;
}

inline void gibbs_cold_guess(GibbsState& st) noexcept {
    const GibbsSystem& s = st.sys;
    for (index_t k = 0; k < s.ne; ++k) st.u[k] = std::log(s.b[k]) - st.c[s.atom[k]];
    if (s.ions) st.u[s.ne] = 0.0;
    st.u[st.m - 1] = 0.0;
}

// From the solution st.u at (t_from, p_from) to the one at (t_to, p_to) along a straight line
// in (1/T, ln P), by strides of its parameter: each stop starts from the last one's potentials
// scaled by T_last / T_stop (their enthalpic part, -H/RT, goes as 1/T) and is solved to a
// loose tolerance, the last to `tol`. The first stride is `first` of the way; a stop that does
// not converge is retried at a quarter of the stride, one that does lets the next stride
// double. At most `budget` Newton steps in all.
inline GibbsResult gibbs_walk(GibbsState& st, double t_from, double p_from, double t_to,
                              double p_to, double first, double tol, int budget) noexcept {
    constexpr int stop_iter = 25;
    constexpr double loose = 1e-8, least = 1e-6;
    const index_t m = st.m;
    GibbsResult total;
    const double inv0 = 1.0 / t_from, dinv = 1.0 / t_to - inv0;
    const double lnp0 = std::log(p_from), dlnp = std::log(p_to) - lnp0;
    double at = 0, stride = first;
    for (index_t i = 0; i < m; ++i) st.saved[i] = st.u[i];
    while (total.iterations < budget) {
        const bool last = at + stride >= 1;
        const double next = last ? 1.0 : at + stride;
        const double inv_at = inv0 + at * dinv;
        const double inv_next = last ? 1.0 / t_to : inv0 + next * dinv;
        gibbs_constants(st, 1.0 / inv_next, last ? p_to : std::exp(lnp0 + next * dlnp));
        for (index_t i = 0; i < m - 1; ++i) st.u[i] = st.saved[i] * (inv_next / inv_at);
        st.u[m - 1] = st.saved[m - 1];
        GibbsResult r = gibbs_newton(st, stop_iter, last ? tol : loose);
        total.iterations += r.iterations;
        total.residual = r.residual;
        if (r.converged) {
            if (last) {
                total.converged = true;
                return total;
            }
            at = next;
            for (index_t i = 0; i < m; ++i) st.saved[i] = st.u[i];
            stride *= 2;
        } else {
            stride = (last ? 1.0 - at : stride) * 0.25;
            if (stride < least) break;
        }
    }
    for (index_t i = 0; i < m; ++i) st.u[i] = st.saved[i];
    return total;
}

}  // namespace detail

// The start of a layer at (t, p) from the solutions of the n (1 to 3) layers above it: prev[q]
// the unknowns solved at (t_prev[q], p_prev[q]), q = 0 the nearest. Written into u as
// gibbs_equilibrium takes a warm start, the unknowns at (t_prev[0], p_prev[0]), whose potentials
// it scales by t_prev[0] / t. The potentials are extrapolated times T (lambda / R, constant
// where the enthalpies dominate) and theta as is, in ln P (in 1/T where ln P repeats): along a
// parabola through three layers where they advance evenly (within a factor 2 of each other's
// stride), else along the line through two, else the nearest as it is. A profile that turns
// back starts from the nearest layer.
inline void gibbs_predict(double* u, const double* const* prev, const double* t_prev,
                          const double* p_prev, int n, index_t m, double t, double p) noexcept {
    double s[4];
    bool by_p = true;
    s[0] = std::log(p);
    for (int q = 0; q < n; ++q) s[q + 1] = std::log(p_prev[q]);
    if (n >= 2 && s[1] == s[2]) {
        by_p = false;
        s[0] = 1.0 / t;
        for (int q = 0; q < n; ++q) s[q + 1] = 1.0 / t_prev[q];
    }
    const auto even = [&](int q) {  // s[q] - s[q + 1] a stride like s[q + 1] - s[q + 2]
        const double r = (s[q] - s[q + 1]) / (s[q + 1] - s[q + 2]);
        return r >= 0.5 && r <= 2.0;
    };
    double w[3] = {1.0, 0.0, 0.0};
    if (n >= 3 && by_p && even(0) && even(1)) {
        const double x = s[0], x1 = s[1], x2 = s[2], x3 = s[3];
        w[0] = (x - x2) * (x - x3) / ((x1 - x2) * (x1 - x3));
        w[1] = (x - x1) * (x - x3) / ((x2 - x1) * (x2 - x3));
        w[2] = (x - x1) * (x - x2) / ((x3 - x1) * (x3 - x2));
    } else if (n >= 2 && s[1] != s[2]) {
        const double r = (s[0] - s[1]) / (s[1] - s[2]);
        if (r >= 0 && r <= 2) {
            w[0] = 1.0 + r;
            w[1] = -r;
        }
    }
    for (index_t k = 0; k < m; ++k) {
        double v = 0;
        for (int q = 0; q < n; ++q)
            if (w[q] != 0) v += w[q] * (k < m - 1 ? prev[q][k] * t_prev[q] : prev[q][k]);
        u[k] = k < m - 1 ? v / t_prev[0] : v;
    }
}

// Equilibrium mole fractions of `sys` at temperature t (K) and pressure p (bar) into x (ns).
// When `warm`, u holds the unknowns (gibbs_unknowns(ne, ions) of them: the element potentials,
// the electrons', ln atoms per particle) solved at (t_warm, p_warm), and the walk starts there;
// otherwise, or where that walk fails, from the atoms at 6000 K (or t, if hotter) and at most
// 0.01 bar, where the gas is atomic. u holds the solution on return. `work` has
// gibbs_work_size(ns, ne, ions) doubles.
inline GibbsResult gibbs_equilibrium(const GibbsSystem& sys, double t, double p_bar, double* u,
                                     bool warm, double t_warm, double p_warm, double* work,
                                     double* x) noexcept {
    // From the atoms, a first stride of an eighth of the way: the whole way at once seldom
    // converges, and a failed stop costs its full count of Newton steps.
    constexpr double tol = 1e-13, t_hot = 6000.0, p_low = 0.01, cold_stride = 0.125;
    constexpr int budget = 2000;
    detail::GibbsState st(sys, u, x, work);
    GibbsResult total;
    if (warm) {
        total = detail::gibbs_walk(st, t_warm, p_warm, t, p_bar, 1.0, tol, budget);
        if (total.converged) return total;
    }
    const double t0 = std::max(t, t_hot), p0 = std::min(p_bar, p_low);
    const bool there = t0 == t && p0 == p_bar;
    detail::gibbs_constants(st, t0, p0);
    detail::gibbs_cold_guess(st);
    GibbsResult r = detail::gibbs_newton(st, 200, there ? tol : 1e-8);
    total.iterations += r.iterations;
    total.residual = r.residual;
    if (!r.converged || there) {
        total.converged = r.converged;
        return total;
    }
    r = detail::gibbs_walk(st, t0, p0, t, p_bar, cold_stride, tol, budget);
    total.iterations += r.iterations;
    total.residual = r.residual;
    total.converged = r.converged;
    return total;
}

}  // namespace exokern
