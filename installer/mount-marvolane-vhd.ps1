<#
.SYNOPSIS
    Attaches the Marvolane vault disk image and makes sure its volume has a drive letter.

.DESCRIPTION
    Marvolane starts this script with administrator approval from its Container Prep dialog.
    Attaching an image that is already attached changes nothing. The vault folder
    MarvolaneVault.securecontainer\payload is created on the volume when it is missing.

    Exit status: 0 when the image is attached with a drive letter, 1 on any failure (the reason
    is written to standard error), 2 when the arguments are refused.

.PARAMETER VhdPath
    Full path of the image; it must end with .vhd or .vhdx and exist.

.PARAMETER SizeGb
    Accepted for the same command line as the other container scripts; not used here.
#>
[CmdletBinding()]
param(
    [string]$VhdPath = '',
    [string]$SizeGb = ''
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

. (Join-Path $PSScriptRoot 'marvolane-vhd-common.ps1')

try {
    $image = Get-VaultImageArgument $VhdPath
    if (-not (Test-Path -LiteralPath $image -PathType Leaf)) {
        throw "No image exists at $image. Create the container first."
    }

    if (-not (Get-DiskImage -ImagePath $image).Attached) {
        Mount-DiskImage -ImagePath $image | Out-Null
    }
    $disk = Get-DiskImage -ImagePath $image | Get-Disk
    $partition = Get-Partition -DiskNumber $disk.Number |
        Where-Object { $_.Type -ne 'Reserved' } |
        Sort-Object -Property Size -Descending |
        Select-Object -First 1
    if (-not $partition) { throw 'The image holds no volume. Create the container again.' }
    $letter = Get-DriveLetterOf $partition
    if (-not $letter) {
        Add-PartitionAccessPath -DiskNumber $disk.Number -PartitionNumber $partition.PartitionNumber -AssignDriveLetter
        $letter = Get-DriveLetterOf (Get-Partition -DiskNumber $disk.Number -PartitionNumber $partition.PartitionNumber)
    }
    if (-not $letter) { throw 'The volume of the image received no drive letter.' }
    New-VaultFolder $letter
    Write-Output ('Attached {0} as {1}:' -f $image, $letter)
    exit 0
} catch {
    [Console]::Error.WriteLine($_.Exception.Message)
    exit 1
}
