# pec 2022.5.4: the C-index for competing risks (Wolbers et al. 2014) on pbc with death
# (status 2) the event of interest and transplant (1) competing, marginal censoring weights,
# truncated at tau. pbc_untied.csv is pbc (time, status, bili, albumin) with time + i/1000
# for its i-th row (1-based), so that no two times are tied: there pec's definition and kav's
# coincide (they differ only at tied times). competing_check.py writes the same file.
# Rscript competing_cindex_pec.R > out  (then: marker,tau,cindex)
suppressMessages({library(pec); library(prodlim); library(survival)})
d <- read.csv("pbc_untied.csv")
for (tau in c(1000.5, 2000.5, 3000.5)) for (m in c("bili", "albumin")) {
  x <- if (m == "albumin") -d$albumin else d$bili
  P <- matrix(x, ncol = 1)
  ci <- pec::cindex(list(m = P), formula = Hist(time, status) ~ 1, data = d, cause = 2,
                    eval.times = tau, cens.model = "marginal")
  cat(m, tau, sprintf("%.15g", ci$AppCindex$m), "\n")
}
