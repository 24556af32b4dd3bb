// The uniformity check of the soft keyboards' deals: counts of each
// character at each key over many deals, and Pearson's chi-square p-value of
// those counts.
#ifndef TQ_UI_DEAL_STATISTICS_H
#define TQ_UI_DEAL_STATISTICS_H

#include <cmath>
#include <string>
#include <vector>

#include "KeyboardTestSupport.h"

namespace tqtest
{
// The false-rejection rate of each uniformity check.
constexpr double kLevel = 1e-5;

// Regularised upper incomplete gamma function Q(a, x): series below a + 1,
// continued fraction (modified Lentz) above.
inline double upperGammaQ(double a, double x)
{
    if (x <= 0)
        return 1.0;
    const double lead = std::exp(-x + a * std::log(x) - std::lgamma(a));
    if (x < a + 1)
    {
        double term = 1.0 / a, sum = term;
        for (int n = 1; n < 100000 && std::fabs(term) > std::fabs(sum) * 1e-15; ++n)
        {
            term *= x / (a + n);
            sum += term;
        }
        return 1.0 - sum * lead;
    }
    const double tiny = 1e-300;
    double b = x + 1 - a, c = 1 / tiny, d = 1 / b, h = d;
    for (int i = 1; i < 100000; ++i)
    {
        const double an = -i * (i - a);
        b += 2;
        d = an * d + b;
        d = std::fabs(d) < tiny ? tiny : d;
        c = b + an / c;
        c = std::fabs(c) < tiny ? tiny : c;
        d = 1 / d;
        const double delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1) < 1e-15)
            break;
    }
    return lead * h;
}

// Counts of each character of a table at each of its positions over deals.
struct Tally
{
    explicit Tally(const std::string& t) : table(t), k(static_cast<int>(t.size())), cell(k * k, 0)
    {
    }
    void add(const std::string& dealt)
    {
        ++deals;
        if (!isDealOf(dealt, table))
        {
            permutations = false;
            return;
        }
        for (int pos = 0; pos < k; ++pos)
            ++cell[table.find(dealt[pos]) * k + pos];
    }
    double homeShare() const
    {
        long home = 0;
        for (int i = 0; i < k; ++i)
            home += cell[i * k + i];
        return static_cast<double>(home) / (static_cast<double>(deals) * k);
    }

    std::string table;
    int k;
    std::vector<long> cell;  // [character index * k + position]
    long deals = 0;
    bool permutations = true;
};

// Pearson's statistic over the k x k counts. A uniformly random permutation
// matrix has, on the (k-1)^2 dimensions where row and column sums vanish, the
// covariance 1/(k-1) in every direction, so the statistic times (k-1)/k
// follows chi-square with (k-1)^2 degrees of freedom. The p-value.
inline double uniformityP(const Tally& c)
{
    const double expected = static_cast<double>(c.deals) / c.k;
    double x = 0;
    for (long o : c.cell)
        x += (o - expected) * (o - expected) / expected;
    const double df = static_cast<double>(c.k - 1) * (c.k - 1);
    return upperGammaQ(df / 2, x * (c.k - 1) / c.k / 2);
}

}  // namespace tqtest

#endif
